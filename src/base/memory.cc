#include "base/memory.h"

#include <algorithm>
#include <cstdlib>

#if defined(__GLIBC__) && __has_include(<malloc.h>)
#include <malloc.h>
#include <unistd.h>
#define TB_GLIBC_MALLOC 1
#endif

namespace tb::memory {
namespace {

std::mutex listenerMu;
Reclaimer* listener = nullptr;  // guarded by listenerMu

void Tell(bool ended) {
  std::lock_guard lock(listenerMu);
  if (listener != nullptr) listener->Note(ended);
}

}  // namespace

void ConfigureAllocator() {
#if defined(TB_GLIBC_MALLOC)
  // glibc's default allows eight arenas per processor, and with a thread
  // per connection a crowd of connections spreads its allocations over all
  // of them. Two per processor keep threads that run at the same time
  // apart, and keep few arenas to return memory from. The environment's
  // MALLOC_ARENA_MAX, when set, stays in force.
  if (std::getenv("MALLOC_ARENA_MAX") != nullptr) return;
  const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
  ::mallopt(M_ARENA_MAX, static_cast<int>(2 * std::clamp<long>(cpus, 1, 256)));
#endif
}

void ReturnFreeMemory() {
#if defined(TB_GLIBC_MALLOC)
  ::malloc_trim(0);
#endif
}

void ThreadBegins() { Tell(false); }
void ThreadEnds() { Tell(true); }

Reclaimer::Reclaimer(std::chrono::milliseconds quiet, std::function<void()> reclaim)
    : quiet_(quiet), reclaim_(std::move(reclaim)) {
  worker_ = std::thread([this] { Loop(); });
  std::lock_guard lock(listenerMu);
  listener = this;
}

Reclaimer::~Reclaimer() {
  {
    std::lock_guard lock(listenerMu);
    if (listener == this) listener = nullptr;
  }
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  worker_.join();
}

void Reclaimer::Note(bool ended) {
  {
    std::lock_guard lock(mu_);
    ++events_;
    if (ended) ended_ = true;
  }
  cv_.notify_all();
}

void Reclaimer::Loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stop_ || ended_; });
    // Wait out the activity: every thread that begins or ends restarts the
    // quiet time.
    for (;;) {
      if (stop_) return;
      const uint64_t seen = events_;
      if (!cv_.wait_for(lock, quiet_, [&] { return stop_ || events_ != seen; })) break;
    }
    ended_ = false;
    lock.unlock();
    reclaim_();
    lock.lock();
  }
}

}  // namespace tb::memory
