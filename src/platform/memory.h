// The allocator's process-wide settings and the return of its free memory
// to the system. With an allocator that has no such calls both do nothing.
//
// Thread-safety: ConfigureAllocator runs before any other thread starts;
// ReturnFreeMemory may be called from any thread. A PageBlock is an object
// of one thread at a time.
#ifndef TB_PLATFORM_MEMORY_H_
#define TB_PLATFORM_MEMORY_H_

#include <cstddef>
#include <utility>

namespace tb::platform {

// Sets the allocator up for a thread per connection. Call once at start-up,
// before any other thread starts.
void ConfigureAllocator();

// Returns the allocator's free memory to the system, in every arena.
void ReturnFreeMemory();

// A large block taken straight from the system, apart from the allocator:
// its pages cost nothing until touched and go back to the system when the
// block goes. For big, sparsely used buffers. The same block from the
// allocator would also teach it to keep that much free memory for good:
// glibc, having freed a block of N bytes, keeps up to 2N free at the top of
// each of its arenas from then on.
class PageBlock {
 public:
  PageBlock() = default;
  // Zero-filled. data() is null when the system has no room.
  explicit PageBlock(size_t size);
  ~PageBlock();
  PageBlock(PageBlock&& o) noexcept : data_(o.data_), size_(o.size_) {
    o.data_ = nullptr;
    o.size_ = 0;
  }
  PageBlock& operator=(PageBlock&& o) noexcept {
    if (this != &o) {
      PageBlock gone(std::move(*this));
      std::swap(data_, o.data_);
      std::swap(size_, o.size_);
    }
    return *this;
  }
  PageBlock(const PageBlock&) = delete;
  PageBlock& operator=(const PageBlock&) = delete;

  char* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace tb::platform

#endif  // TB_PLATFORM_MEMORY_H_
