#include "platform/per_thread.h"

#include <windows.h>

namespace tb::platform::per_thread_internal {

// Fiber-local slots: the system calls a slot's clean-up with the value a
// thread set when that thread ends (threads here run no fibers, so a fiber's
// slot is its thread's).
std::uint32_t NewSlot(void (*cleanup)(void*)) {
  const DWORD slot = ::FlsAlloc(cleanup);
  return slot == FLS_OUT_OF_INDEXES ? kNoSlot : static_cast<std::uint32_t>(slot);
}

void Set(std::uint32_t slot, void* value) {
  if (slot != kNoSlot) ::FlsSetValue(slot, value);
}

}  // namespace tb::platform::per_thread_internal
