#include "platform/memory.h"

#include <windows.h>


namespace tb::platform {

// The Windows heap has no arena setting, and it returns freed memory on its
// own.
void ConfigureAllocator() {}
void ReturnFreeMemory() {}

PageBlock::PageBlock(size_t size) {
  if (size == 0) return;
  void* p = ::VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (p == nullptr) return;
  data_ = static_cast<char*>(p);
  size_ = size;
}

PageBlock::~PageBlock() {
  if (data_ != nullptr) ::VirtualFree(data_, 0, MEM_RELEASE);
}

}  // namespace tb::platform
