// Thread: a joinable POSIX thread with a chosen stack size (the engine runs
// one per control connection and one per transfer, so stacks are kept
// small). Move-only; join before destruction or detach.
#ifndef TB_FTPD_ENGINE_THREAD_H_
#define TB_FTPD_ENGINE_THREAD_H_

#include <pthread.h>

#include <cstddef>
#include <functional>

#include "base/error.h"

namespace tb::ftpd::engine {

class Thread {
 public:
  Thread() = default;
  Thread(Thread&& o) noexcept : t_(o.t_), running_(o.running_) { o.running_ = false; }
  Thread& operator=(Thread&& o) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  // REQUIRES: joined or detached.
  ~Thread();

  // Starts fn. The stack is at least stack_bytes (more under sanitizers).
  static Result<Thread> Start(size_t stack_bytes, std::function<void()> fn);

  bool joinable() const { return running_; }
  void Join();
  void Detach();

 private:
  pthread_t t_{};
  bool running_ = false;
};

}  // namespace tb::ftpd::engine

#endif  // TB_FTPD_ENGINE_THREAD_H_
