// The guarded accept loop and the admitted connection.
#include "guard/listener.h"

#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fdbudget.h"
#include "base/refusals.h"

namespace tb::guard {
namespace {

using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

// Accept errors that concern one connection or a passing shortage, never
// the listening socket itself (see accept(2)).
bool Passing(int err) {
  switch (err) {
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
      return true;
    default:
      return false;
  }
}

// Out of descriptors or memory: wait a moment before the next try.
bool Shortage(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

std::string LocalText(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return SockaddrText(reinterpret_cast<sockaddr*>(&ss));
}

int PortOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return 0;
}

Error SetTimeout(int fd, int opt, milliseconds t) {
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

std::string SockaddrText(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return JoinHostPort(IPAddr::FromSockaddr(sa).String(), ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    IPAddr ip = IPAddr::FromSockaddr(sa);
    if (ip.Is4In6()) return JoinHostPort(ip.Unmap().String(), ntohs(in6->sin6_port));
    if (in6->sin6_scope_id != 0) {
      char name[IF_NAMESIZE] = {};
      ip.zone = ::if_indextoname(in6->sin6_scope_id, name) ? std::string(name) : std::to_string(in6->sin6_scope_id);
    }
    return JoinHostPort(ip.String(), ntohs(in6->sin6_port));
  }
  return {};
}

// ---- Conn ----

Conn::Conn(UniqueFd fd, std::string remote, std::string local, std::optional<IPAddr> ip, std::shared_ptr<Guard> guard)
    : fd_(std::move(fd)), remote_(std::move(remote)), local_(std::move(local)), ip_(std::move(ip)), guard_(std::move(guard)) {}

Conn::~Conn() { (void)Close(); }

int Conn::fd() const {
  std::lock_guard lock(mu_);
  return fd_.get();
}

Error Conn::SetReadTimeout(milliseconds t) {
  std::lock_guard lock(mu_);
  return SetTimeout(fd_.get(), SO_RCVTIMEO, t);
}

Error Conn::SetWriteTimeout(milliseconds t) {
  std::lock_guard lock(mu_);
  return SetTimeout(fd_.get(), SO_SNDTIMEO, t);
}

void Conn::Shutdown() {
  std::lock_guard lock(mu_);
  if (fd_.valid()) ::shutdown(fd_.get(), SHUT_RDWR);
}

void Conn::LoggedIn() {
  std::lock_guard lock(mu_);
  if (loggedIn_ || released_) return;
  loggedIn_ = true;
  if (guard_ && ip_) guard_->loggedIn(*ip_);
}

Error Conn::Close() {
  int fd = -1;
  {
    std::lock_guard lock(mu_);
    if (!released_) {
      released_ = true;
      if (guard_ && ip_) guard_->release(*ip_, loggedIn_);
    }
    fd = fd_.release();
  }
  if (fd < 0) return Error::New(ErrorKind::kClosed, "use of closed network connection");
  if (::close(fd) != 0 && errno != EINTR) return Error::FromErrno(errno, "close");
  return {};
}

// ---- GuardListener ----

GuardListener::GuardListener(UniqueFd listening, std::shared_ptr<Guard> guard, std::string proto, log::Logger log)
    : guard_(std::move(guard)), proto_(std::move(proto)), log_(std::move(log)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), fd_(std::move(listening)) {
  if (fd_.valid()) {
    const int flags = ::fcntl(fd_.get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK);
    addr_ = LocalText(fd_.get());
    port_ = PortOf(fd_.get());
  } else {
    closed_ = true;
  }
}

GuardListener::~GuardListener() { (void)Close(); }

std::string GuardListener::Addr() const {
  std::lock_guard lock(mu_);
  return closed_ ? std::string() : addr_;
}

int GuardListener::Port() const {
  std::lock_guard lock(mu_);
  return closed_ ? 0 : port_;
}

Error GuardListener::Close() {
  UniqueFd fd;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Error::New(ErrorKind::kClosed, "use of closed network connection");
    closed_ = true;
    fd = std::move(fd_);
  }
  if (wake_.valid()) {
    const uint64_t one = 1;
    // The counter stays non-zero from now on: every poll sees it.
    (void)!::write(wake_.get(), &one, sizeof one);
  }
  if (fd.valid() && ::close(fd.release()) != 0 && errno != EINTR) return Error::FromErrno(errno, "close");
  return {};
}

Result<std::unique_ptr<Conn>> GuardListener::Accept(std::optional<milliseconds> timeout) {
  const auto deadline = timeout ? SteadyClock::now() + *timeout : SteadyClock::time_point::max();
  milliseconds backoff{0};
  for (;;) {
    int lfd = -1;
    {
      std::lock_guard lock(mu_);
      if (closed_) return Error::New(ErrorKind::kClosed, "use of closed network connection");
      lfd = fd_.get();
    }
    int wait_ms = -1;
    if (timeout) {
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - SteadyClock::now());
      if (left.count() <= 0) return Error::New(ErrorKind::kTimeout, "accept: i/o timeout");
      wait_ms = static_cast<int>(std::min<int64_t>(left.count() + 1, 1 << 30));
    }
    if (backoff.count() > 0 && (wait_ms < 0 || backoff.count() < wait_ms)) wait_ms = static_cast<int>(backoff.count());
    // Without a wake-up descriptor (the system refused one), look at the
    // closed flag a few times a second instead.
    if (!wake_.valid() && (wait_ms < 0 || wait_ms > 200)) wait_ms = 200;
    // While backing off only the wake-up counts; the socket is still ready.
    pollfd fds[2] = {{wake_.get(), POLLIN, 0}, {backoff.count() > 0 ? -1 : lfd, POLLIN, 0}};
    const int n = ::poll(fds, 2, wait_ms);
    if (n < 0 && errno != EINTR) return Error::FromErrno(errno, "accept: poll");
    if (fds[0].revents != 0) continue;  // closed; the check above returns
    backoff = milliseconds(0);

    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int cfd = -1;
    int err = 0;
    {
      // Under mu_ so that Close cannot free the descriptor in between; the
      // socket is non-blocking, so this never waits.
      std::lock_guard lock(mu_);
      if (closed_) continue;
      cfd = ::accept4(fd_.get(), reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
      err = errno;
    }
    if (cfd < 0) {
      if (Passing(err)) continue;
      if (err == EMFILE || err == ENFILE) {
        // The connection would be ready again at once: take it off through
        // the reserve and close it, or the loop would spin.
        auto gone = [&]() -> Result<std::optional<IPAddr>> {
          std::lock_guard lock(mu_);
          if (closed_) return Error::New(ErrorKind::kClosed, "use of closed network connection");
          return ShedWaiting(fd_.get());
        }();
        if (gone.ok()) {
          shed(*gone);
          continue;
        }
      }
      if (Shortage(err)) {
        backoff = std::min(milliseconds(1000), backoff.count() == 0 ? milliseconds(5) : backoff * 2);
        continue;
      }
      return Error::FromErrno(err, "accept");
    }
    if (!FdWithin(cfd, FdShare::kConnection)) {
      // The newest connection goes; the ones being served keep theirs.
      CloseShed(cfd);
      const auto* sa = reinterpret_cast<sockaddr*>(&ss);
      shed(sa->sa_family == AF_INET || sa->sa_family == AF_INET6 ? ipOf(SockaddrText(sa)) : std::nullopt);
      continue;
    }
    UniqueFd conn(cfd);
    const std::string remote = SockaddrText(reinterpret_cast<sockaddr*>(&ss));
    const std::string local = LocalText(cfd);
    std::optional<IPAddr> ip = guard_ ? ipOf(remote) : std::nullopt;
    if (!ip) {
      // Without a readable address the connection passes unchecked.
      return std::make_unique<Conn>(std::move(conn), remote, local, std::nullopt, nullptr);
    }
    if (auto reason = guard_->admit(*ip)) {
      conn.reset();  // closed before any byte is sent
      guard_->refused(proto_, *ip, *reason);
      continue;
    }
    return std::make_unique<Conn>(std::move(conn), remote, local, std::move(ip), guard_);
  }
}

void GuardListener::shed(const std::optional<IPAddr>& ip) {
  CountRefusal(Refusal::kOutOfFds);
  if (!ShedReportDue()) return;
  log_.Warn("refused", {log::Str("proto", proto_), log::Str("remote", ip ? ip->String() : std::string()),
                        log::Str("reason", std::string(kOutOfFds))});
}

// ---- ListenTCP ----

Result<UniqueFd> ListenTCP(std::string_view addr, int backlog) {
  std::string host;
  std::string port;
  if (!addr.empty() && addr.front() == '[') {
    const size_t close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') {
      return Error::New(ErrorKind::kInvalidArgument, "listen tcp " + std::string(addr) + ": missing port in address");
    }
    host = std::string(addr.substr(1, close - 1));
    port = std::string(addr.substr(close + 2));
  } else {
    const size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos) {
      return Error::New(ErrorKind::kInvalidArgument, "listen tcp " + std::string(addr) + ": missing port in address");
    }
    host = std::string(addr.substr(0, colon));
    port = std::string(addr.substr(colon + 1));
  }
  const std::string ctx = "listen tcp " + std::string(addr);
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) {
    return Error::New(ErrorKind::kInvalidArgument, ctx + ": invalid port");
  }
  // A wildcard prefers one dual-stack IPv6 socket and falls back to IPv4
  // where the system has no IPv6.
  const int families[2] = {host.empty() ? AF_INET6 : AF_UNSPEC, host.empty() ? AF_INET : -1};
  Error last = Error::New(ctx + ": no usable address");
  for (int family : families) {
    if (family < 0) break;
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    const int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
    if (rc != 0) {
      last = Error::New(ErrorKind::kInvalidArgument, ctx + ": " + ::gai_strerror(rc));
      continue;
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(res, &::freeaddrinfo);
    for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
      UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
      if (!fd.valid()) {
        last = Error::FromErrno(errno, ctx + ": socket");
        continue;
      }
      const int one = 1;
      const int zero = 0;
      ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      // A wildcard IPv6 socket serves IPv4 clients too.
      if (ai->ai_family == AF_INET6 && host.empty()) {
        ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
      }
      if (::bind(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
        last = Error::FromErrno(errno, ctx + ": bind");
        // An address in use stays in use whatever the family.
        if (errno == EADDRINUSE) return last;
        continue;
      }
      if (::listen(fd.get(), backlog) != 0) {
        last = Error::FromErrno(errno, ctx + ": listen");
        continue;
      }
      return fd;
    }
  }
  return last;
}

}  // namespace tb::guard
