// The allocator's process-wide settings and the return of its free memory
// to the system. With an allocator that has no such calls both do nothing.
//
// Thread-safety: ConfigureAllocator runs before any other thread starts;
// ReturnFreeMemory may be called from any thread.
#ifndef TB_PLATFORM_MEMORY_H_
#define TB_PLATFORM_MEMORY_H_

namespace tb::platform {

// Sets the allocator up for a thread per connection. Call once at start-up,
// before any other thread starts.
void ConfigureAllocator();

// Returns the allocator's free memory to the system, in every arena.
void ReturnFreeMemory();

}  // namespace tb::platform

#endif  // TB_PLATFORM_MEMORY_H_
