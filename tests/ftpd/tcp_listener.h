// TcpListener: a plain listening TCP socket for the engine's tests, whose
// Accept can be ended from another thread with Shutdown. Serve takes it as
// the source of connections through ServeOn.
//
// Accept and Shutdown may run on different threads; destroy it only after
// the accepting thread has returned.
#ifndef TB_TESTS_FTPD_TCP_LISTENER_H_
#define TB_TESTS_FTPD_TCP_LISTENER_H_

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/posix/fd.h"
#include "ftpd/engine/server.h"
#include "platform/socket.h"

namespace tb::ftpd {

class TcpListener {
 public:
  // Listens on "host:port" (IPv6 hosts in brackets; an empty host means
  // every IPv4 address; port 0 picks a free port).
  static Result<std::unique_ptr<TcpListener>> Listen(std::string_view addr);
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  // The next connection. After Shutdown: an error of kind kClosed.
  Result<platform::UniqueFd> Accept();
  // Makes a blocked and every later Accept return kClosed.
  void Shutdown();
  // "host:port" of the socket.
  std::string Addr() const;
  int port() const;

 private:
  explicit TcpListener(platform::Socket s) : sock_(std::move(s)) {}
  platform::Socket sock_;
  std::atomic<bool> shut_{false};
};

// Serves the engine's connections from the listener until it is shut down.
Error ServeOn(engine::Server& server, TcpListener& listener);

}  // namespace tb::ftpd

#endif  // TB_TESTS_FTPD_TCP_LISTENER_H_
