/*
 * Helpers for server tests: a TCP client dial, a recv-style read with a time limit, a random name,
 * and a port found by listening on port 0.
 */
#include "server/fake_listener.h"

#include "base/netaddr.h"
#include "platform/random.h"

namespace tb::server::testing {

platform::Socket dialTCP(const std::string& addr) {
  auto hp = SplitHostPort(addr);
  // Any failure, from parsing to a connect that misses its 10-second deadline, returns a default
  // Socket.
  if (!hp) return {};
  auto ip = IPAddr::Parse(hp->host);
  auto port = ParsePortNumber(hp->port);
  if (!ip || !port) return {};
  auto s = platform::Socket::Open(!ip->is4, /*nonblocking=*/true);
  if (!s.ok()) return {};
  if (!s->Connect({*ip, *port}, platform::SocketClock::now() + std::chrono::seconds(10)).ok()) return {};
  return std::move(*s);
}

int recvSome(platform::Socket& s, char* buf, size_t n, std::chrono::seconds wait) {
  const platform::IoResult r = s.Read({buf, n}, platform::SocketClock::now() + wait);
  if (r.state == platform::IoState::kEnd) return 0;
  // Any state other than kDone or kEnd, a timeout included, maps to -1.
  if (r.state != platform::IoState::kDone) return -1;
  return static_cast<int>(r.n);
}

std::string uniqueName() { return platform::RandomHex(6).value(); }

// Port 0 lets the system choose the port. The listener closes when l leaves scope, so another
// process may take the port first; returns 0 if listening fails.
int freePort() {
  auto fd = guard::ListenTCP("127.0.0.1:0");
  if (!fd.ok()) return 0;
  guard::GuardListener l(std::move(fd).value(), nullptr, "tcp");
  return l.Port();
}

}  // namespace tb::server::testing
