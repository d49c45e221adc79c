// PerThread: one object of a type for each thread, made on the thread's
// first call and destroyed when that thread ends.
//
// Use it instead of a thread_local object whose type has a destructor. With
// MinGW-w64 the storage of every thread_local is given back when its thread
// ends before the destructors of those objects run (both happen in the
// threads library's key clean-up, storage first), so such a destructor works
// on freed memory that another thread may already have been handed: it then
// frees or writes that thread's blocks. Objects without a destructor (plain
// counters, caches of bytes, generators) may stay thread_local.
//
// Tag tells apart two uses of the same type. On Linux this is a plain
// thread_local; on Windows the object lives on the heap and a fiber-local
// slot's clean-up, which gets the object itself and not the thread_local
// storage, destroys it.
#ifndef TB_PLATFORM_PER_THREAD_H_
#define TB_PLATFORM_PER_THREAD_H_

#include <cstdint>
#include <memory>

namespace tb::platform {

#ifdef _WIN32
namespace per_thread_internal {
// A system slot with a value per thread; when a thread that set a value
// ends, cleanup gets that value. Returns kNoSlot when the system has no
// slot left (the objects then live until the process ends).
inline constexpr std::uint32_t kNoSlot = 0xFFFFFFFFu;
std::uint32_t NewSlot(void (*cleanup)(void*));
void Set(std::uint32_t slot, void* value);
}  // namespace per_thread_internal
#endif

template <typename T, typename Tag = T>
T& PerThread() {
#ifdef _WIN32
  static const std::uint32_t slot = per_thread_internal::NewSlot([](void* p) { delete static_cast<T*>(p); });
  // A plain pointer has no destructor, so it may be thread_local.
  thread_local T* mine = nullptr;
  if (mine != nullptr) return *mine;
  auto made = std::make_unique<T>();
  per_thread_internal::Set(slot, made.get());
  mine = made.release();
  return *mine;
#else
  thread_local T value;
  return value;
#endif
}

}  // namespace tb::platform

#endif  // TB_PLATFORM_PER_THREAD_H_
