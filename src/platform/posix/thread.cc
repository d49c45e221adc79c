/*
 * Starts, joins and detaches POSIX threads behind Thread, which stores the pthread_t in a
 * uintptr_t next to a running_ flag. Start moves the callable to the heap and Trampoline takes it
 * over on the new thread. A handle still running when destroyed or overwritten aborts, so every
 * started thread must be joined or detached first. TEST_FailStarts makes the next n starts fail
 * with EAGAIN.
 */
#include "platform/thread.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "base/memory.h"

namespace tb::platform {
namespace {

void* Trampoline(void* arg) {
  memory::ThreadBegins();
  {
    // The unique_ptr takes ownership of what Start allocated; its inner scope destroys the
    // callable before ThreadEnds runs.
    std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
    (*fn)();
  }
  // After fn and what it captured are gone: its memory is free by now.
  memory::ThreadEnds();
  return nullptr;
}

#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kStackFactor = 4;  // sanitizers enlarge frames
#else
constexpr size_t kStackFactor = 1;
#endif

// native and Start copy bytes between pthread_t and the stored integer, which needs this size
// guarantee.
static_assert(sizeof(pthread_t) <= sizeof(std::uintptr_t), "pthread_t must fit the handle");

pthread_t native(std::uintptr_t t) {
  pthread_t p{};
  std::memcpy(&p, &t, sizeof p);
  return p;
}

std::atomic<int> failStarts{0};

// Takes one of the failures TEST_FailStarts asked for, if any is left.
bool takeFailure() {
  // compare_exchange_weak reloads n when it fails, so concurrent starts each take at most one
  // failure and the count never goes below zero.
  int n = failStarts.load();
  while (n > 0) {
    if (failStarts.compare_exchange_weak(n, n - 1)) return true;
  }
  return false;
}

}  // namespace

Thread& Thread::operator=(Thread&& o) noexcept {
  if (this != &o) {
    if (running_) std::abort();  // a running thread must be joined first
    t_ = o.t_;
    running_ = std::exchange(o.running_, false);
  }
  return *this;
}

Thread::~Thread() {
  // A handle must be joined or detached before it is destroyed.
  if (running_) std::abort();
}

Result<Thread> Thread::Start(size_t stack_bytes, std::function<void()> fn) {
  if (takeFailure()) return Error::FromErrno(EAGAIN, "starting thread");
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return Error::FromErrno(rc, "starting thread");
  pthread_attr_setstacksize(&attr, stack_bytes * kStackFactor);
  auto* arg = new std::function<void()>(std::move(fn));
  Thread t;
  pthread_t p{};
  int rc = pthread_create(&p, &attr, Trampoline, arg);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // The thread never ran, so Trampoline will not free arg; it is freed here.
    delete arg;
    return Error::FromErrno(rc, "starting thread");
  }
  std::memcpy(&t.t_, &p, sizeof p);
  t.running_ = true;
  return t;
}

void Thread::Join() {
  // Join and Detach do nothing on a handle that is not running, so calling either twice is
  // harmless.
  if (!running_) return;
  pthread_join(native(t_), nullptr);
  running_ = false;
}

void Thread::Detach() {
  if (!running_) return;
  pthread_detach(native(t_));
  running_ = false;
}

void Thread::TEST_FailStarts(int n) { failStarts.store(n); }

}  // namespace tb::platform
