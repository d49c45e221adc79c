// Waker: a one-way signal that one thread raises and others wait on, alone
// or together with the platform's other waits (a running program, I/O).
// Once raised it stays raised until Clear.
//
// Thread-safety: Raise and Raised may be called from any thread at once;
// Clear only by the one waiting thread, never while a Raise may run.
#ifndef TB_PLATFORM_WAKER_H_
#define TB_PLATFORM_WAKER_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

#include "base/error.h"

namespace tb::platform {

class Waker {
 public:
  // The system object behind a waker, for the platform's own code only.
#ifdef _WIN32
  using Native = void*;  // an event handle
#else
  using Native = int;  // a descriptor that polls readable once raised
#endif

  Waker();
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  // False when the system refused the resources for it; such a waker never
  // wakes anyone and Raise only sets the flag.
  bool Valid() const;
  void Raise();
  bool Raised() const { return raised_.load(std::memory_order_acquire); }
  // Waits until raised or until the timeout passes; true when raised.
  bool Wait(std::chrono::milliseconds timeout) const;
  // Lowers the waker again, for a waker raised once per round of work.
  void Clear();

  Native native() const { return read_; }
#ifdef _WIN32
  // A socket that polls readable once raised, for waits beside sockets
  // (made on first use; INVALID_SOCKET when the system gave none).
  uintptr_t SocketNative() const;
#endif

 private:
  std::atomic<bool> raised_{false};
#ifdef _WIN32
  void ringSocket();
  void clearSocket();
  void closeSocket();
  void* read_ = nullptr;
  mutable std::once_flag pairOnce_;
  mutable std::atomic<uintptr_t> sockRead_{0};
  mutable std::atomic<uintptr_t> sockWrite_{0};
#else
  int read_ = -1;  // an eventfd
#endif
};

}  // namespace tb::platform

#endif  // TB_PLATFORM_WAKER_H_
