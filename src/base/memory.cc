#include "base/memory.h"

#include <system_error>

namespace tb::memory {
namespace {

std::mutex listenerMu;
Reclaimer* listener = nullptr;  // guarded by listenerMu

void Tell(bool ended) {
  std::lock_guard lock(listenerMu);
  if (listener != nullptr) listener->Note(ended);
}

}  // namespace

void ThreadBegins() { Tell(false); }
void ThreadEnds() { Tell(true); }

Reclaimer::Reclaimer(std::chrono::milliseconds quiet, std::function<void()> reclaim)
    : quiet_(quiet), reclaim_(std::move(reclaim)) {
  try {
    worker_ = std::thread([this] { Loop(); });
  } catch (const std::system_error&) {
    return;  // no thread to spare: freed memory simply stays with the allocator
  }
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
  if (worker_.joinable()) worker_.join();
}

void Reclaimer::Note(bool ended) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    ++events_;
    wake = ended && !ended_;
    if (ended) ended_ = true;
  }
  // Only the first ending wakes the worker; later events are counted and
  // looked at when its quiet time is up, so that a busy server does not
  // wake it for every connection.
  if (wake) cv_.notify_all();
}

void Reclaimer::Loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stop_ || ended_; });
    // Wait out the activity: a thread that began or ended during the quiet
    // time starts another one.
    for (;;) {
      const uint64_t seen = events_;
      if (cv_.wait_for(lock, quiet_, [&] { return stop_; })) return;
      if (events_ == seen) break;
    }
    ended_ = false;
    lock.unlock();
    reclaim_();
    lock.lock();
  }
}

}  // namespace tb::memory
