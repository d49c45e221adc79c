#include "platform/memory.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>

#if defined(__GLIBC__) && __has_include(<malloc.h>)
#include <malloc.h>
#include <unistd.h>
#define TB_GLIBC_MALLOC 1
#endif

namespace tb::platform {

void ConfigureAllocator() {
#if defined(TB_GLIBC_MALLOC)
  // glibc's default allows eight arenas per processor, and with a thread
  // per connection a crowd of connections spreads its allocations over all
  // of them. Each arena but the main one keeps the free memory at its top
  // (up to 64 MiB, as glibc's thresholds grow), which malloc_trim does not
  // give back; the main arena's it does. One arena per processor, and at
  // least two: with the main arena alone, a download costs two to three
  // times the processor time. The environment's MALLOC_ARENA_MAX, when
  // set, stays in force.
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) {
    const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
    ::mallopt(M_ARENA_MAX, static_cast<int>(std::clamp<long>(cpus, 2, 256)));
  }
#endif
}

void ReturnFreeMemory() {
#if defined(TB_GLIBC_MALLOC)
  ::malloc_trim(0);
#endif
}

PageBlock::PageBlock(size_t size) {
  if (size == 0) return;
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return;
  data_ = static_cast<char*>(p);
  size_ = size;
}

PageBlock::~PageBlock() {
  if (data_ != nullptr) ::munmap(data_, size_);
}

}  // namespace tb::platform
