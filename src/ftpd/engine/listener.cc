/*
 * Opens a listening TCP socket from "host:port" text and hands out accepted connections until
 * Shutdown is called. SplitHostPort parses the text, Listen binds and listens, and Accept loops
 * over accept4: it retries transient errors, sheds connections when descriptors run short, and
 * returns kClosed once the shut_ flag is set. Shutdown sets that flag before shutting the socket
 * down, so an Accept that wakes sees it. Addr and port read the bound address back, which is how a
 * caller learns the port picked for port 0.
 */
#include "ftpd/engine/listener.h"

#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <charconv>
#include <memory>

#include "platform/fdbudget.h"
#include "base/netaddr.h"
#include "ftpd/engine/addr.h"

namespace tb::ftpd::engine {

// The last colon splits, so a bracketed IPv6 host keeps its own colons: "[::1]:21" gives host
// "::1" and port 21.
Result<std::pair<std::string, int>> SplitHostPort(std::string_view addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return Error::New(ErrorKind::kInvalidArgument, "missing port in address");
  std::string_view host = addr.substr(0, colon), port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  int p = -1;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  // The whole port text must be consumed: "21x" stops before 'x' and fails, and "-1" parses but
  // fails the range check.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || p < 0 || p > 65535) {
    return Error::New(ErrorKind::kInvalidArgument, "invalid port in address");
  }
  return std::pair<std::string, int>(std::string(host), p);
}

Result<std::unique_ptr<TcpListener>> TcpListener::Listen(std::string_view addr) {
  auto hp = SplitHostPort(addr);
  if (!hp.ok()) return hp.error();
  // An empty host, as in ":21", listens on every IPv4 address.
  std::string host = hp->first.empty() ? "0.0.0.0" : hp->first;
  auto ip = IPAddr::Parse(host);
  if (!ip) return Error::New(ErrorKind::kInvalidArgument, "listen: invalid address");
  sockaddr_storage ss;
  socklen_t len = ToSockaddr(HostPort{*ip, hp->second}, &ss);
  // The socket's family comes from the parsed address, so an IPv6 host gets an IPv6 socket.
  UniqueFd fd(::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Error::FromErrno(errno, "listen");
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) return Error::FromErrno(errno, "listen");
  if (::listen(fd.get(), 128) != 0) return Error::FromErrno(errno, "listen");
  return std::unique_ptr<TcpListener>(new TcpListener(std::move(fd)));
}

Result<UniqueFd> TcpListener::Accept() {
  for (;;) {
    // This is checked before each accept4, so every call after Shutdown returns at once.
    if (shut_.load()) return Error::New(ErrorKind::kClosed, "accept: listener closed");
    int c = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) {
      // A connection that arrives while Shutdown runs is closed rather than handed out; the next
      // pass then returns kClosed.
      if (shut_.load()) {
        ::close(c);
        continue;
      }
      // A connection the process has no descriptor to spare for is the
      // newest: it is closed, the ones being served keep theirs.
      if (!platform::FdWithin(c, platform::FdShare::kConnection)) {
        platform::CloseShed(c);
        continue;
      }
      return UniqueFd(c);
    }
    int e = errno;
    // After Shutdown, accept4 fails, and that failure is reported as kClosed whatever errno says.
    if (shut_.load()) return Error::New(ErrorKind::kClosed, "accept: listener closed");
    // An interrupted call, or a peer that left before being accepted, is not an error of the
    // listener, so accepting simply goes on.
    if (e == EINTR || e == ECONNABORTED || e == EPROTO) continue;
    // With the table full, the waiting connection is taken off the queue
    // through the reserve and closed; otherwise it would be ready again at
    // once and the loop would spin.
    if ((e == EMFILE || e == ENFILE) && platform::ShedWaiting(fd_.get()).ok()) continue;
    if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
      // Nothing waiting, or no reserve: wait a little instead of spinning.
      ::poll(nullptr, 0, 50);
      continue;
    }
    // Any other error ends Accept and goes back to the caller.
    return Error::FromErrno(e, "accept");
  }
}

void TcpListener::Shutdown() {
  shut_.store(true);
  ::shutdown(fd_.get(), SHUT_RDWR);
}

// Returns "" when getsockname fails.
std::string TcpListener::Addr() const {
  sockaddr_storage ss;
  socklen_t len = sizeof ss;
  if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  HostPort hp = FromSockaddr(reinterpret_cast<sockaddr*>(&ss));
  return JoinHostPort(hp.ip.String(), hp.port);
}

// Returns 0 when getsockname fails; after listening on port 0 it gives the port the system picked.
int TcpListener::port() const {
  sockaddr_storage ss;
  socklen_t len = sizeof ss;
  if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  return FromSockaddr(reinterpret_cast<sockaddr*>(&ss)).port;
}

}  // namespace tb::ftpd::engine
