// Socket addresses for data connections: the PORT and EPRT arguments a
// client sends, and the PASV and EPSV replies the engine sends. Pure
// functions over text; every parser checks each field's range.
#ifndef TB_FTPD_ENGINE_ADDR_H_
#define TB_FTPD_ENGINE_ADDR_H_

#include <optional>
#include <string>
#include <string_view>

#include "base/netaddr.h"
#include "platform/socket.h"

namespace tb::ftpd::engine {

struct HostPort {
  IPAddr ip;
  int port = 0;
};

// The address of a socket (IPv4-mapped IPv6 addresses unmapped, no zone);
// empty for none.
HostPort FromEndpoint(const std::optional<platform::Endpoint>& e);
inline platform::Endpoint ToEndpoint(const HostPort& hp) { return {hp.ip, hp.port}; }

// "h1,h2,h3,h4,p1,p2", each a decimal 0..255; the port must not be 0.
std::optional<HostPort> ParsePort(std::string_view arg);
// "<d>1<d>addr<d>port<d>" (RFC 2428) with any delimiter 33..126.
std::optional<HostPort> ParseEprt(std::string_view arg);
// "Entering Passive Mode (h1,h2,h3,h4,p1,p2)." for an IPv4 address.
std::string PasvReplyText(const IPAddr& ip, int port);
// "Entering Extended Passive Mode (|||port|)."
std::string EpsvReplyText(int port);

}  // namespace tb::ftpd::engine

#endif  // TB_FTPD_ENGINE_ADDR_H_
