#include "platform/memory.h"

namespace tb::platform {

// The Windows heap has no arena setting, and it returns freed memory on its
// own.
void ConfigureAllocator() {}
void ReturnFreeMemory() {}

}  // namespace tb::platform
