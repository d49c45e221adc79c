// Waker: a one-way signal that one thread raises and others wait on, alone
// or together with the platform's other waits (a running program, I/O).
// Once raised it stays raised.
//
// Thread-safety: Raise and Raised may be called from any thread at once.
#ifndef TB_PLATFORM_WAKER_H_
#define TB_PLATFORM_WAKER_H_

#include <atomic>
#include <chrono>

#include "base/error.h"

namespace tb::platform {

class Waker {
 public:
  // The system object behind a waker, for the platform's own code only.
#ifdef _WIN32
  using Native = void*;  // an event handle
#else
  using Native = int;  // the read end of a pipe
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

  Native native() const { return read_; }

 private:
  std::atomic<bool> raised_{false};
#ifdef _WIN32
  void* read_ = nullptr;
#else
  int read_ = -1;
  int write_ = -1;
#endif
};

}  // namespace tb::platform

#endif  // TB_PLATFORM_WAKER_H_
