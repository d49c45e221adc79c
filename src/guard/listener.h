// GuardListener and Conn: a listening TCP socket behind the connection
// guard, and the connections it hands out.
//
// GuardListener owns the listening socket. Accept blocks until a connection
// is admitted (refused ones are closed before any byte is sent and reported
// as "refused"), until the deadline passes, or until Close is called from
// another thread, which wakes every blocked Accept. Without a guard (null)
// every connection passes unchecked: front ends use one accept path either
// way.
//
// A connection the process has no descriptor to spare for (see
// base/fdbudget.h) is the newest one: it is closed at once, without
// admission, and reported as "refused" with the reason "server is out of
// file descriptors" at most once a minute for the whole process. When the
// table is full the waiting connection is taken off through the reserve
// descriptor, so that Accept never spins.
//
// Conn owns one accepted, blocking socket. The front end calls LoggedIn when
// its client logs in, so that the guard stops counting it among the
// connections that have not. Its first Close gives the guard's counts back;
// later calls do nothing more. The owning thread reads
// and writes socket(); other threads stop it with Shutdown() (never by
// closing the socket), after which the owner's blocked calls return and the
// owner calls Close. Destroying an open Conn closes it.
//
// Thread-safety: Accept, Close and Addr of a listener may be called from
// any thread. Shutdown, LoggedIn and Close of a Conn may be called from any
// thread, at the same time; socket() is for the owner.
#ifndef TB_GUARD_LISTENER_H_
#define TB_GUARD_LISTENER_H_

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fdbudget.h"
#include "base/netaddr.h"
#include "guard/guard.h"
#include "log/log.h"
#include "platform/socket.h"
#include "platform/waker.h"

namespace tb::guard {

class Conn {
 public:
  // An accepted socket; counted against `guard` for `ip` when guard is set.
  Conn(platform::Socket s, std::string remote, std::string local, std::optional<IPAddr> ip,
       std::shared_ptr<Guard> guard);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // The socket, invalid once closed. The owner must not close it itself.
  platform::Socket& socket() { return sock_; }
  const platform::Socket& socket() const { return sock_; }
  // The peer as "host:port" (IPv6 in brackets, IPv4-mapped shown as IPv4).
  const std::string& RemoteAddr() const { return remote_; }
  // The local end as "host:port".
  const std::string& LocalAddr() const { return local_; }
  // The peer's address as the guard saw it; empty when it passed unchecked.
  const std::optional<IPAddr>& ip() const { return ip_; }
  // Whether the guard counts this connection.
  bool counted() const { return guard_ != nullptr; }

  // Blocking-call deadlines of the socket (0 = none).
  Error SetReadTimeout(std::chrono::milliseconds t);
  Error SetWriteTimeout(std::chrono::milliseconds t);

  // The client has logged in. Only the first call counts; nothing after
  // Close.
  void LoggedIn();

  // Ends both directions, waking any thread blocked on the socket. Safe
  // from any thread; nothing after Close.
  void Shutdown();
  // Gives the counts back (first call only) and closes the socket. A second
  // call gives a kClosed error and changes nothing.
  Error Close();

 private:
  // Also held while telling the guard of a login or a close, so that the
  // guard hears of the two in the order they happened.
  mutable std::mutex mu_;
  platform::Socket sock_;  // closed under mu_
  bool loggedIn_ = false;  // guarded by mu_
  bool released_ = false;  // guarded by mu_
  const std::string remote_;
  const std::string local_;
  const std::optional<IPAddr> ip_;
  const std::shared_ptr<Guard> guard_;
};

class GuardListener {
 public:
  // Takes ownership of a bound, listening socket. `guard` may be null.
  // The socket is switched to non-blocking mode; accepted sockets are
  // blocking. `log` takes the reports of connections shed for lack of
  // descriptors.
  GuardListener(platform::Socket listening, std::shared_ptr<Guard> guard, std::string proto, log::Logger log = {});
  // REQUIRES: no Accept is running.
  ~GuardListener();
  GuardListener(const GuardListener&) = delete;
  GuardListener& operator=(const GuardListener&) = delete;

  // The next admitted connection. Errors: kClosed after Close, kTimeout
  // when the deadline passed, else the accept error as it came. Passing
  // troubles (a connection that vanished, running out of descriptors or
  // memory) are shed or waited out rather than returned, so a flood cannot
  // end the server.
  Result<std::unique_ptr<Conn>> Accept(std::optional<std::chrono::milliseconds> timeout = std::nullopt);

  // Closes the listening socket and wakes every Accept. Later calls give
  // a kClosed error.
  Error Close();

  // The local address ("127.0.0.1:2121"), empty once closed.
  std::string Addr() const;
  // The local port, 0 once closed.
  int Port() const;
  const std::string& proto() const { return proto_; }

 private:
  // Reports a connection closed for lack of descriptors (once a minute).
  void shed(const std::optional<IPAddr>& ip);

  const std::shared_ptr<Guard> guard_;
  const std::string proto_;
  const log::Logger log_;
  const FdReserve reserve_;
  platform::Waker wake_;  // raised by Close

  mutable std::mutex mu_;
  platform::Socket sock_;  // closed and accepted from under mu_
  bool closed_ = false;
  std::string addr_;  // guarded by mu_
  int port_ = 0;      // guarded by mu_
};

// Opens a TCP socket listening on "host:port" or "[host]:port" (host may be
// empty for all addresses; port 0 picks a free one), reusable at once after
// a restart and not inherited by programs the server starts.
Result<platform::Socket> ListenTCP(std::string_view addr, int backlog = 128);

// "host:port" of a socket address (IPv6 in brackets, IPv4-mapped as IPv4,
// zone kept).
std::string EndpointText(const platform::Endpoint& e);

}  // namespace tb::guard

#endif  // TB_GUARD_LISTENER_H_
