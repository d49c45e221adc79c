// WaitOnAddress: the system compares the word and sleeps as one step.
#include "platform/word_wait.h"

#include <windows.h>
#include <synchapi.h>

namespace tb::platform {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);

void WaitWhileEqual(const std::atomic<uint32_t>& word, uint32_t old) {
  ::WaitOnAddress(const_cast<std::atomic<uint32_t>*>(&word), &old, sizeof old, INFINITE);
}

void WakeOne(std::atomic<uint32_t>& word) { ::WakeByAddressSingle(&word); }

void WakeAll(std::atomic<uint32_t>& word) { ::WakeByAddressAll(&word); }

}  // namespace tb::platform
