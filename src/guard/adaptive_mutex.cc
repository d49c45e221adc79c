// The waiting side of AdaptiveMutex: a bounded spin, then the kernel's
// futex wait on the lock word.
#include "guard/adaptive_mutex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tb::guard {
namespace {

void Relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

long Futex(std::atomic<uint32_t>* word, int op, uint32_t value) {
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
  return ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op | FUTEX_PRIVATE_FLAG, value, nullptr, nullptr, 0);
}

}  // namespace

void AdaptiveMutex::lockSlow() {
  // Watch the word without writing to it, so the holder keeps its cache
  // line until it lets go.
  for (int i = 0; i < kSpins; ++i) {
    Relax();
    if (state_.load(std::memory_order_relaxed) == kFree && try_lock()) return;
  }
  // kContended tells the holder to wake a sleeper when it lets go. A wait
  // returns at once when the word is no longer kContended.
  while (state_.exchange(kContended, std::memory_order_acquire) != kFree) {
    Futex(&state_, FUTEX_WAIT, kContended);
  }
}

void AdaptiveMutex::wakeOne() { Futex(&state_, FUTEX_WAKE, 1); }

}  // namespace tb::guard
