/*
 * Wraps POSIX TCP sockets for the server: conversion between Endpoint and sockaddr, listening,
 * connecting and accepting, non-blocking reads and writes, poll-based waits bounded by a deadline
 * and cut short by an optional Waker, and sendfile transfers. A Socket holds its descriptor in h_,
 * and moves and Close take it out through Release, so a moved-from or closed Socket reports
 * kClosed on a later Close. The read and write calls report would-block instead of waiting;
 * callers pair them with Wait or a writable wait. Free functions at the end act on a raw
 * NativeSocket for code that holds no Socket.
 */
#include "platform/socket.h"

#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "platform/socket_wait.h"

namespace tb::platform {
namespace {

// -1, waiting forever, for the max deadline; 0 once past; otherwise the milliseconds left plus one
// so poll does not return just short of the deadline, capped at 2^30 to fit an int.
int PollTimeout(SocketDeadline deadline) {
  if (deadline == SocketDeadline::max()) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SocketClock::now()).count();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<int64_t>(left + 1, 1 << 30));
}

// Returns the length to pass to bind or connect, with the port in network byte order; a zone name
// becomes an interface index, and one naming no interface gives 0.
socklen_t ToSockaddr(const Endpoint& e, sockaddr_storage* ss) {
  std::memset(ss, 0, sizeof *ss);
  if (e.ip.is4) {
    auto* in = reinterpret_cast<sockaddr_in*>(ss);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(e.port));
    std::memcpy(&in->sin_addr, e.ip.bytes.data(), 4);
    return sizeof *in;
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(ss);
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(static_cast<uint16_t>(e.port));
  std::memcpy(&in6->sin6_addr, e.ip.bytes.data(), 16);
  if (!e.ip.zone.empty()) in6->sin6_scope_id = ::if_nametoindex(e.ip.zone.c_str());
  return sizeof *in6;
}

// A scope id whose interface cannot be named is kept as its number in text; families other than
// IPv4 and IPv6 give nullopt.
std::optional<Endpoint> FromSockaddr(const sockaddr_storage& ss) {
  Endpoint e;
  if (ss.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    e.ip.is4 = true;
    std::memcpy(e.ip.bytes.data(), &in->sin_addr, 4);
    e.port = ntohs(in->sin_port);
    return e;
  }
  if (ss.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    std::memcpy(e.ip.bytes.data(), &in6->sin6_addr, 16);
    e.port = ntohs(in6->sin6_port);
    if (in6->sin6_scope_id != 0) {
      char name[IF_NAMESIZE] = {};
      e.ip.zone = ::if_indextoname(in6->sin6_scope_id, name) ? std::string(name) : std::to_string(in6->sin6_scope_id);
    }
    return e;
  }
  return std::nullopt;
}

// Wake is checked before readiness, so a wake that arrives with data still wins. EINTR restarts
// with a timeout recomputed from the deadline, and the loop only ends on readiness, a wake, a poll
// error or the deadline passing.
WaitResult PollOne(int fd, short events, SocketDeadline deadline, const Waker* wake) {
  const int wake_fd = wake != nullptr && wake->Valid() ? wake->native() : -1;
  for (;;) {
    pollfd p[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
    const int n = ::poll(p, wake_fd >= 0 ? 2 : 1, PollTimeout(deadline));
    if (n < 0) {
      if (errno == EINTR) continue;
      return WaitResult::kError;
    }
    if (wake_fd >= 0 && (p[1].revents & POLLIN)) return WaitResult::kWoken;
    if (n > 0 && p[0].revents != 0) return WaitResult::kReady;
    if (SocketClock::now() >= deadline) return WaitResult::kTimeout;
  }
}

// Zero or negative t leaves tv zero, which turns the timeout off; 2500 ms becomes 2 s and 500000
// µs.
Error SetTimeoutOpt(int fd, int opt, std::chrono::milliseconds t) {
  if (fd < 0) return Error::New(ErrorKind::kClosed, "use of closed network connection");
  timeval tv{};
  if (t.count() > 0) {
    tv.tv_sec = static_cast<time_t>(t.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
  }
  if (::setsockopt(fd, SOL_SOCKET, opt, &tv, sizeof tv) != 0) return Error::FromErrno(errno, "setsockopt");
  return {};
}

}  // namespace

// Transient and per-connection errors mean try again; descriptor exhaustion and memory shortage
// get their own kinds; anything else is fatal for the listener.
AcceptFailure ClassifyAcceptError(const Error& err) {
  switch (err.sys_errno()) {
    case EAGAIN:
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EPERM:  // a firewall rule refused the connection
      return AcceptFailure::kRetry;
    case EMFILE:
    case ENFILE:
      return AcceptFailure::kNoHandles;
    case ENOBUFS:
    case ENOMEM:
      return AcceptFailure::kShortage;
    default:
      return AcceptFailure::kFatal;
  }
}

Socket::~Socket() { (void)Close(); }

// Release empties o, so its destructor closes nothing; prompt_ack_ comes along.
Socket::Socket(Socket&& o) noexcept : h_(o.Release()), prompt_ack_(o.prompt_ack_) {}

Socket& Socket::operator=(Socket&& o) noexcept {
  if (this != &o) {
    (void)Close();
    h_.store(o.Release(), std::memory_order_relaxed);
    prompt_ack_ = o.prompt_ack_;
  }
  return *this;
}

// An unbound TCP socket, close-on-exec and optionally non-blocking.
Result<Socket> Socket::Open(bool ipv6, bool nonblocking) {
  const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) return Error::FromErrno(errno, "socket");
  return Socket(fd);
}

Result<Socket> Socket::Listen(std::string_view host_text, int port, int backlog) {
  const std::string host(host_text);
  const std::string service = std::to_string(port);
  // A wildcard prefers one dual-stack IPv6 socket and falls back to IPv4
  // where the system has no IPv6.
  const int families[2] = {host.empty() ? AF_INET6 : AF_UNSPEC, host.empty() ? AF_INET : -1};
  // Each address of each family is tried in turn and the first one bound and listening is
  // returned; the most recent error is kept for when none works. -1 as the second family means a
  // named host gets one AF_UNSPEC pass.
  Error last = Error::New("no usable address");
  for (int family : families) {
    if (family < 0) break;
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    const int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &res);
    if (rc != 0) {
      last = Error::New(ErrorKind::kInvalidArgument, ::gai_strerror(rc));
      continue;
    }
    // Frees the address list on every return path, including the successful one.
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(res, &::freeaddrinfo);
    for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
      // A Socket that fails bind or listen closes its descriptor when the loop moves on.
      Socket s(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
      if (!s.valid()) {
        last = Error::FromErrno(errno, "socket");
        continue;
      }
      // Lets a restarted server bind the port while old connections still sit in TIME_WAIT.
      s.SetReuseAddress();
      // A wildcard IPv6 socket serves IPv4 clients too.
      if (ai->ai_family == AF_INET6 && host.empty()) {
        const int zero = 0;
        ::setsockopt(s.native(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
      }
      if (::bind(s.native(), ai->ai_addr, ai->ai_addrlen) != 0) {
        last = Error::FromErrno(errno, "bind");
        // An address in use stays in use whatever the family.
        if (errno == EADDRINUSE) return last;
        continue;
      }
      if (::listen(s.native(), backlog) != 0) {
        last = Error::FromErrno(errno, "listen");
        continue;
      }
      return s;
    }
  }
  return last;
}

// Release comes first, so the Socket reads closed even when close fails; EINTR is taken as
// success, as on Linux the descriptor is gone by then.
Error Socket::Close() {
  const int fd = Release();
  if (fd < 0) return Error::New(ErrorKind::kClosed, "use of closed network connection");
  if (::close(fd) != 0 && errno != EINTR) return Error::FromErrno(errno, "close");
  return {};
}

// The copy refers to the same open socket but is closed on its own, and is close-on-exec.
Result<Socket> Socket::Duplicate() const {
  const int fd = ::fcntl(native(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return Error::FromErrno(errno, "dup");
  return Socket(fd);
}

void Socket::SetReuseAddress() {
  const int one = 1;
  ::setsockopt(native(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
}

Error Socket::Bind(const Endpoint& at) {
  sockaddr_storage ss;
  const socklen_t len = ToSockaddr(at, &ss);
  if (::bind(native(), reinterpret_cast<sockaddr*>(&ss), len) != 0) return Error::FromErrno(errno, "bind");
  return {};
}

Error Socket::Listen(int backlog) {
  if (::listen(native(), backlog) != 0) return Error::FromErrno(errno, "listen");
  return {};
}

// On a non-blocking socket EINPROGRESS leads to a wait for writability, and SO_ERROR then gives
// the outcome. A timeout is reported before any pending error; a failed wait with no pending error
// reports ECONNABORTED.
Error Socket::Connect(const Endpoint& to, SocketDeadline deadline) {
  sockaddr_storage ss;
  const socklen_t len = ToSockaddr(to, &ss);
  if (::connect(native(), reinterpret_cast<sockaddr*>(&ss), len) == 0) return {};
  if (errno != EINPROGRESS) return Error::FromErrno(errno, "connect");
  const WaitResult w = PollOne(native(), POLLOUT, deadline, nullptr);
  int soerr = 0;
  socklen_t sl = sizeof soerr;
  ::getsockopt(native(), SOL_SOCKET, SO_ERROR, &soerr, &sl);
  if (w == WaitResult::kTimeout) return detail::TimeoutError("connect");
  if (w != WaitResult::kReady || soerr != 0) return Error::FromErrno(soerr != 0 ? soerr : ECONNABORTED, "connect");
  return {};
}

// The accepted socket is close-on-exec and, as accept4 gets no SOCK_NONBLOCK, blocking; *peer
// becomes nullopt for an unknown family.
Result<Socket> Socket::Accept(std::optional<Endpoint>* peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  const int c = ::accept4(native(), reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
  if (c < 0) return Error::FromErrno(errno, "accept");
  if (peer != nullptr) *peer = FromSockaddr(ss);
  return Socket(c);
}

void Socket::AckNow() const {
  const int one = 1;
  ::setsockopt(native(), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

WaitResult Socket::Wait(SocketEvent ev, SocketDeadline deadline, const Waker* wake) const {
  // TCP_QUICKACK does not stay in force on Linux, so with prompt_ack_ it is set again before each
  // wait for data.
  if (prompt_ack_ && ev == SocketEvent::kReadable) AckNow();
  return PollOne(native(), ev == SocketEvent::kReadable ? POLLIN : POLLOUT, deadline, wake);
}

// One recv: data gives kDone with its count, 0 means the peer closed (kEnd), EAGAIN gives
// kWouldBlock; EINTR retries.
IoResult Socket::TryRead(std::span<char> buf) {
  for (;;) {
    const ssize_t n = ::recv(native(), buf.data(), buf.size(), 0);
    if (n > 0) return {IoState::kDone, static_cast<size_t>(n), {}};
    if (n == 0) return {IoState::kEnd, 0, {}};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {IoState::kWouldBlock, 0, {}};
    return {IoState::kError, 0, Error::FromErrno(errno, "read")};
  }
}

// MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of SIGPIPE; a send of zero bytes
// reports kWouldBlock.
IoResult Socket::TryWrite(std::span<const char> data) {
  for (;;) {
    const ssize_t n = ::send(native(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) return {n > 0 ? IoState::kDone : IoState::kWouldBlock, static_cast<size_t>(n), {}};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {IoState::kWouldBlock, 0, {}};
    return {IoState::kError, 0, Error::FromErrno(errno, "write")};
  }
}

// Does nothing once the Socket is closed.
void Socket::Shutdown() const {
  const int fd = native();
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

void Socket::ShutdownWrite() const {
  const int fd = native();
  if (fd >= 0) ::shutdown(fd, SHUT_WR);
}

void Socket::SetNoDelay() {
  const int one = 1;
  ::setsockopt(native(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Writes the flags back only when O_NONBLOCK actually changes.
Error Socket::SetNonBlocking(bool on) {
  const int flags = ::fcntl(native(), F_GETFL);
  if (flags < 0) return Error::FromErrno(errno, "fcntl");
  const int want = on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK;
  if (want != flags && ::fcntl(native(), F_SETFL, want) != 0) return Error::FromErrno(errno, "fcntl");
  return {};
}

Error Socket::SetReadTimeout(std::chrono::milliseconds t) { return SetTimeoutOpt(native(), SO_RCVTIMEO, t); }

Error Socket::SetWriteTimeout(std::chrono::milliseconds t) { return SetTimeoutOpt(native(), SO_SNDTIMEO, t); }

// nullopt when the query fails or the family is neither IPv4 nor IPv6.
std::optional<Endpoint> Socket::LocalAddress() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(native(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::nullopt;
  return FromSockaddr(ss);
}

std::optional<Endpoint> Socket::PeerAddress() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(native(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::nullopt;
  return FromSockaddr(ss);
}

// *offset and *sent advance as data goes out, so after an error they show how far it got. End of
// file stops early without an error, leaving *sent below count.
Error SendFileToSocket(Socket& to, NativeFile file, int64_t* offset, int64_t count, SocketDeadline deadline,
                       int64_t* sent) {
  *sent = 0;
  while (count > 0) {
    off_t off = static_cast<off_t>(*offset);
    // At most 1 GiB per sendfile call; a larger count takes several rounds.
    const size_t chunk = static_cast<size_t>(std::min<int64_t>(count, int64_t{1} << 30));
    // sendfile advances off, not the file's own position, so the file may be shared.
    const ssize_t n = ::sendfile(to.native(), file, &off, chunk);
    if (n > 0) {
      *offset += n;
      *sent += n;
      count -= n;
      continue;
    }
    if (n == 0) return {};  // end of the file
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Error::FromErrno(errno, "write");
    // A full socket buffer waits for writability until the deadline, then the loop retries.
    if (Error e = detail::WaitWritable(to, deadline); !e.ok()) return e;
  }
  return {};
}

// Ignores SIGPIPE for the whole process, once however many callers reach it.
void IgnoreBrokenPipes() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

void ShutdownSocket(NativeSocket s) {
  if (s >= 0) ::shutdown(s, SHUT_RDWR);
}

void PrepareListenSocket(NativeSocket s) {
  const int one = 1;
  if (s >= 0) ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
}

// Smoothed round-trip time from TCP_INFO in microseconds; 0 for a closed socket or a failed query.
std::chrono::microseconds SocketRoundTrip(NativeSocket s) {
  tcp_info ti{};
  socklen_t len = sizeof ti;
  if (s < 0 || ::getsockopt(s, IPPROTO_TCP, TCP_INFO, &ti, &len) != 0) return std::chrono::microseconds(0);
  // An upload's sender estimate comes from the few replies sent back; the
  // receiver's from the data itself.
  return std::chrono::microseconds(std::max(ti.tcpi_rtt, ti.tcpi_rcv_rtt));
}

}  // namespace tb::platform
