// The guarded accept loop and the admitted connection.
#include "guard/listener.h"

#include <algorithm>
#include <cerrno>
#include <thread>

#include "base/refusals.h"
#include "log/events.h"
#include "platform/fdbudget.h"

namespace tb::guard {
namespace {

using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

std::string LocalText(const platform::Socket& s) {
  auto at = s.LocalAddress();
  return at ? EndpointText(*at) : std::string();
}

Error Closed() { return Error::New(ErrorKind::kClosed, "use of closed network connection"); }

}  // namespace

std::string EndpointText(const platform::Endpoint& e) {
  if (e.ip.Is4In6()) return JoinHostPort(e.ip.Unmap().String(), e.port);
  return JoinHostPort(e.ip.String(), e.port);
}

// ---- Conn ----

Conn::Conn(platform::Socket s, std::string remote, std::string local, std::optional<IPAddr> ip,
           std::shared_ptr<Guard> guard)
    : sock_(std::move(s)), remote_(std::move(remote)), local_(std::move(local)), ip_(std::move(ip)), guard_(std::move(guard)) {}

Conn::~Conn() { (void)Close(); }

Error Conn::SetReadTimeout(milliseconds t) {
  std::lock_guard lock(mu_);
  if (!sock_.valid()) return Closed();
  return sock_.SetReadTimeout(t);
}

Error Conn::SetWriteTimeout(milliseconds t) {
  std::lock_guard lock(mu_);
  if (!sock_.valid()) return Closed();
  return sock_.SetWriteTimeout(t);
}

void Conn::Shutdown() {
  std::lock_guard lock(mu_);
  sock_.Shutdown();
}

void Conn::LoggedIn() {
  std::lock_guard lock(mu_);
  if (loggedIn_ || released_) return;
  loggedIn_ = true;
  if (guard_ && ip_) guard_->loggedIn(*ip_);
}

Error Conn::Close() {
  platform::Socket s;
  {
    std::lock_guard lock(mu_);
    if (!released_) {
      released_ = true;
      if (guard_ && ip_) guard_->release(*ip_, loggedIn_);
    }
    s = std::move(sock_);
  }
  return s.Close();
}

// ---- GuardListener ----

GuardListener::GuardListener(platform::Socket listening, std::shared_ptr<Guard> guard, std::string proto,
                             log::Logger log)
    : guard_(std::move(guard)), proto_(std::move(proto)), log_(std::move(log)), sock_(std::move(listening)) {
  if (sock_.valid()) {
    (void)sock_.SetNonBlocking(true);
    addr_ = LocalText(sock_);
    auto at = sock_.LocalAddress();
    port_ = at ? at->port : 0;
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
  platform::Socket s;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Closed();
    closed_ = true;
    s = std::move(sock_);
  }
  // Stays raised from now on: every wait sees it.
  wake_.Raise();
  Error err = s.Close();
  return err.Is(ErrorKind::kClosed) ? Error() : err;
}

Result<std::unique_ptr<Conn>> GuardListener::Accept(std::optional<milliseconds> timeout) {
  const auto deadline = timeout ? SteadyClock::now() + *timeout : SteadyClock::time_point::max();
  milliseconds backoff{0};
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return Closed();
    }
    const auto now = SteadyClock::now();
    if (timeout && now >= deadline) return Error::New(ErrorKind::kTimeout, "accept: i/o timeout");
    auto until = deadline;
    // Without a working wake-up (the system refused one), look at the
    // closed flag a few times a second instead.
    if (!wake_.Valid()) until = std::min(until, now + milliseconds(200));
    if (backoff.count() > 0) {
      // While backing off only the wake-up counts; the socket is still ready.
      until = std::min(until, now + backoff);
      const auto left = std::chrono::duration_cast<milliseconds>(until - now);
      if (wake_.Valid()) {
        if (wake_.Wait(left)) continue;
      } else {
        std::this_thread::sleep_for(left);
      }
    } else {
      // Close moves the socket out under mu_; a wait that began before
      // then ends through the wake-up.
      const platform::WaitResult w = sock_.Wait(platform::SocketEvent::kReadable, until, &wake_);
      if (w == platform::WaitResult::kWoken) continue;  // closed; the check above returns
      if (w == platform::WaitResult::kError) return Error::FromErrno(errno, "accept: poll");
    }
    backoff = milliseconds(0);

    std::optional<platform::Endpoint> peer;
    Result<platform::Socket> accepted = Closed();
    {
      // Under mu_ so that Close cannot free the socket in between; the
      // socket is non-blocking, so this never waits.
      std::lock_guard lock(mu_);
      if (closed_) continue;
      accepted = sock_.Accept(&peer);
    }
    if (!accepted.ok()) {
      const platform::AcceptFailure f = platform::ClassifyAcceptError(accepted.error());
      if (f == platform::AcceptFailure::kRetry) continue;
      if (f == platform::AcceptFailure::kNoHandles) {
        // The connection would be ready again at once: take it off through
        // the reserve and close it, or the loop would spin.
        auto gone = [&]() -> Result<std::optional<IPAddr>> {
          std::lock_guard lock(mu_);
          if (closed_) return Closed();
          return platform::ShedWaiting(sock_.native());
        }();
        if (gone.ok()) {
          shed(*gone);
          continue;
        }
      }
      if (f == platform::AcceptFailure::kNoHandles || f == platform::AcceptFailure::kShortage) {
        backoff = std::min(milliseconds(1000), backoff.count() == 0 ? milliseconds(5) : backoff * 2);
        continue;
      }
      return accepted.error();
    }
    platform::Socket conn = std::move(*accepted);
    const std::string remote = peer ? EndpointText(*peer) : std::string();
    if (!platform::FdWithin(conn.native(), platform::FdShare::kConnection)) {
      // The newest connection goes; the ones being served keep theirs.
      platform::CloseShed(conn.Release());
      shed(peer ? ipOf(remote) : std::nullopt);
      continue;
    }
    const std::string local = LocalText(conn);
    std::optional<IPAddr> ip = guard_ ? ipOf(remote) : std::nullopt;
    if (!ip) {
      // Without a readable address the connection passes unchecked.
      return std::make_unique<Conn>(std::move(conn), remote, local, std::nullopt, nullptr);
    }
    if (auto reason = guard_->admit(*ip)) {
      (void)conn.Close();  // closed before any byte is sent
      guard_->refused(proto_, *ip, *reason);
      continue;
    }
    return std::make_unique<Conn>(std::move(conn), remote, local, std::move(ip), guard_);
  }
}

void GuardListener::shed(const std::optional<IPAddr>& ip) {
  CountRefusal(Refusal::kOutOfFds);
  if (!platform::ShedReportDue()) return;
  log_.Log(log::events::kRefused, {log::Str("proto", proto_), log::Str("remote", ip ? ip->String() : std::string()),
                        log::Str("reason", std::string(platform::kOutOfFds))});
}

// ---- ListenTCP ----

Result<platform::Socket> ListenTCP(std::string_view addr, int backlog) {
  const std::string ctx = "listen tcp " + std::string(addr);
  const auto hp = SplitHostPort(addr);
  if (!hp) return Error::New(ErrorKind::kInvalidArgument, ctx + ": missing port in address");
  const auto port = ParsePortNumber(hp->port);
  if (!port) return Error::New(ErrorKind::kInvalidArgument, ctx + ": invalid port");
  auto s = platform::Socket::Listen(hp->host, *port, backlog);
  if (!s.ok()) return s.error().Wrap(ctx);
  return s;
}

}  // namespace tb::guard
