// AdaptiveMutex: a mutual-exclusion lock for very short critical sections
// that are taken from several threads at once (the guard's one lock, taken
// for every accepted and every closed connection).
//
// A plain mutex puts a thread to sleep in the kernel as soon as it finds
// the lock taken, and the holder then pays a system call to wake it: with
// critical sections of a few hundred nanoseconds that costs several times
// the work. This lock first spins for a bounded time (128 pauses: one to
// ten microseconds, depending on the processor), watching the lock word
// without writing to it, and only then sleeps on the word (the system's
// own address wait, through platform/word_wait.h). It
// never spins without bound, so a holder that was preempted costs a waiter
// only the spin before it sleeps.
//
// Thread-safety: a lock; meets the Lockable requirements (std::lock_guard,
// std::unique_lock). Not recursive: REQUIRES that the calling thread does
// not hold it already.
#ifndef TB_GUARD_ADAPTIVE_MUTEX_H_
#define TB_GUARD_ADAPTIVE_MUTEX_H_

#include <atomic>
#include <cstdint>

namespace tb::guard {

class AdaptiveMutex {
 public:
  AdaptiveMutex() = default;
  AdaptiveMutex(const AdaptiveMutex&) = delete;
  AdaptiveMutex& operator=(const AdaptiveMutex&) = delete;

  bool try_lock() {
    uint32_t expected = kFree;
    return state_.compare_exchange_strong(expected, kLocked, std::memory_order_acquire, std::memory_order_relaxed);
  }

  void lock() {
    if (!try_lock()) lockSlow();
  }

  void unlock() {
    if (state_.exchange(kFree, std::memory_order_release) == kContended) wakeOne();
  }

 private:
  static constexpr uint32_t kFree = 0;
  static constexpr uint32_t kLocked = 1;
  static constexpr uint32_t kContended = 2;  // locked, and someone may sleep
  static constexpr int kSpins = 128;

  // Spins, then sleeps in the kernel until the lock is free.
  void lockSlow();
  // Wakes one sleeper.
  void wakeOne();

  std::atomic<uint32_t> state_{kFree};
};

}  // namespace tb::guard

#endif  // TB_GUARD_ADAPTIVE_MUTEX_H_
