// TcpListener: a listening TCP socket whose Accept can be ended from
// another thread with Shutdown. Serve of the engine takes its Accept as the
// source of connections (or any other function with the same shape, such as
// the connection guard's listener).
//
// Accept and Shutdown may run on different threads; Close only after the
// accepting thread has returned.
#ifndef TB_FTPD_ENGINE_LISTENER_H_
#define TB_FTPD_ENGINE_LISTENER_H_

#include <atomic>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"
#include "platform/fdbudget.h"

namespace tb::ftpd::engine {

class TcpListener {
 public:
  // Listens on "host:port" (IPv6 hosts in brackets; an empty host or
  // "0.0.0.0" means every IPv4 address; port 0 picks a free port).
  static Result<std::unique_ptr<TcpListener>> Listen(std::string_view addr);
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  // The next connection. After Shutdown: an error of kind kClosed.
  Result<UniqueFd> Accept();
  // Makes a blocked and every later Accept return kClosed.
  void Shutdown();
  // "host:port" of the socket.
  std::string Addr() const;
  int port() const;
  int fd() const { return fd_.get(); }

 private:
  explicit TcpListener(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
  std::atomic<bool> shut_{false};
  const platform::FdReserve reserve_;
};

// Splits "host:port" / "[v6]:port"; the port must be 0..65535.
Result<std::pair<std::string, int>> SplitHostPort(std::string_view addr);

}  // namespace tb::ftpd::engine

#endif  // TB_FTPD_ENGINE_LISTENER_H_
