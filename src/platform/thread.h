// Thread: a joinable thread with a chosen stack size. Every connection
// thread of the file servers (FTP control and transfer threads, SFTP
// connection threads) starts through it, with kConnectionStack, so that a
// crowd of connections costs little memory, and a failed start is an error
// value for the caller to handle (refuse that one connection) rather than
// an exception that would end the process. Each thread reports its start
// and its end to the memory policy (base/memory.h), which returns freed
// memory to the system when connections have gone quiet.
//
// Move-only; join before destruction or detach. Start may be called from any
// thread; one Thread object is used by one thread at a time.
#ifndef TB_PLATFORM_THREAD_H_
#define TB_PLATFORM_THREAD_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "base/error.h"

namespace tb::platform {

// The stack of each connection thread. The deepest paths (SSH key exchange
// and SFTP channel service with its 64 KiB drain buffer, TLS handshakes,
// bcrypt) stay well below it.
inline constexpr size_t kConnectionStack = 256 * 1024;

// The reason logged when a connection is refused because its thread could
// not be started.
inline constexpr std::string_view kNoThreadText = "server cannot start a connection thread";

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
  // When the system cannot start a thread, fn is dropped without running
  // and the error is returned.
  static Result<Thread> Start(size_t stack_bytes, std::function<void()> fn);

  bool joinable() const { return running_; }
  void Join();
  void Detach();

  // Tests only: the next n calls of Start fail as if the system had no
  // room for another thread (0 ends that).
  static void TEST_FailStarts(int n);

 private:
  // The system's thread: a pthread_t on POSIX, a HANDLE on Windows (both
  // fit in a pointer-sized integer).
  std::uintptr_t t_ = 0;
  bool running_ = false;
};

}  // namespace tb::platform

#endif  // TB_PLATFORM_THREAD_H_
