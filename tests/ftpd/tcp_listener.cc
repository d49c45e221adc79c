/*
 * Opens a blocking listening TCP socket and hands out accepted descriptors until Shutdown, called
 * from another thread, sets an atomic flag and shuts the socket down. Accept checks the flag
 * before and after each blocking accept, so anything that happens after shutdown becomes a kClosed
 * error. ServeOn gives Accept to the engine server as its source of connections.
 */
#include "ftpd/tcp_listener.h"

#include "base/netaddr.h"

namespace tb::ftpd {

Result<std::unique_ptr<TcpListener>> TcpListener::Listen(std::string_view addr) {
  auto hp = SplitHostPort(addr);
  auto port = hp ? ParsePortNumber(hp->port) : std::nullopt;
  if (!port) return Error::New(ErrorKind::kInvalidArgument, "listen: invalid address");
  // An empty host binds the IPv4 wildcard, so an IPv6 listener needs an explicit bracketed host.
  auto ip = IPAddr::Parse(hp->host.empty() ? "0.0.0.0" : hp->host);
  if (!ip) return Error::New(ErrorKind::kInvalidArgument, "listen: invalid address");
  auto s = platform::Socket::Open(!ip->is4, /*nonblocking=*/false);
  if (!s.ok()) return s.error();
  s->SetReuseAddress();
  if (Error err = s->Bind({*ip, *port}); !err.ok()) return err;
  if (Error err = s->Listen(128); !err.ok()) return err;
  return std::unique_ptr<TcpListener>(new TcpListener(std::move(*s)));
}

Result<platform::UniqueFd> TcpListener::Accept() {
  for (;;) {
    if (shut_.load()) return Error::New(ErrorKind::kClosed, "accept: listener closed");
    auto c = sock_.Accept();
    if (c.ok()) {
      // A connection that races with Shutdown is not handed out; the next pass of the loop returns
      // kClosed.
      if (shut_.load()) continue;
      return platform::UniqueFd(c->Release());
    }
    if (shut_.load()) return Error::New(ErrorKind::kClosed, "accept: listener closed");
    if (platform::ClassifyAcceptError(c.error()) != platform::AcceptFailure::kRetry) return c.error();
  }
}

void TcpListener::Shutdown() {
  shut_.store(true);
  sock_.Shutdown();
}

std::string TcpListener::Addr() const {
  auto at = sock_.LocalAddress();
  return at ? JoinHostPort(at->ip.String(), at->port) : std::string();
}

int TcpListener::port() const {
  auto at = sock_.LocalAddress();
  return at ? at->port : 0;
}

Error ServeOn(engine::Server& server, TcpListener& listener) {
  return server.Serve([&listener]() -> Result<engine::Accepted> {
    auto fd = listener.Accept();
    if (!fd.ok()) return fd.error();
    return engine::Accepted::Own(platform::Socket(fd->release()));
  });
}

}  // namespace tb::ftpd
