// The waiting side of AdaptiveMutex: a bounded spin, then the system's
// address wait on the lock word.
#include "guard/adaptive_mutex.h"

#include "platform/word_wait.h"

namespace tb::guard {
namespace {

void Relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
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
    platform::WaitWhileEqual(state_, kContended);
  }
}

void AdaptiveMutex::wakeOne() { platform::WakeOne(state_); }

}  // namespace tb::guard
