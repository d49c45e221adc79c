// On Linux the C++ library's atomic wait is a futex on the word itself.
#include "platform/word_wait.h"

namespace tb::platform {

void WaitWhileEqual(const std::atomic<uint32_t>& word, uint32_t old) { word.wait(old, std::memory_order_relaxed); }

void WakeOne(std::atomic<uint32_t>& word) { word.notify_one(); }

void WakeAll(std::atomic<uint32_t>& word) { word.notify_all(); }

}  // namespace tb::platform
