// Sleeping on a 32-bit word until another thread changes it: the system's
// own address wait (a futex on Linux, WaitOnAddress on Windows).
//
// Use these, never std::atomic's wait and notify, in code built for both
// systems: MinGW's C++ library (GCC 12) waits on a shared condition
// variable without looking at the word again under its lock, and notifies
// without that lock, so a wake-up that comes between the two is lost and
// the waiter sleeps for good.
#ifndef TB_PLATFORM_WORD_WAIT_H_
#define TB_PLATFORM_WORD_WAIT_H_

#include <atomic>
#include <cstdint>

namespace tb::platform {

// Sleeps while word holds old. May return without a change (the caller
// looks again); returns at once when word no longer holds old.
void WaitWhileEqual(const std::atomic<uint32_t>& word, uint32_t old);

// Wakes one / every thread sleeping in WaitWhileEqual on word. Call after
// changing it.
void WakeOne(std::atomic<uint32_t>& word);
void WakeAll(std::atomic<uint32_t>& word);

}  // namespace tb::platform

#endif  // TB_PLATFORM_WORD_WAIT_H_
