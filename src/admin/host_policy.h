// HostPolicy: the host names and addresses the administration page answers
// to, and the same-origin test for requests that change state.
//
// A web site can make a browser send requests to 127.0.0.1 by letting its
// own name resolve there for a moment (DNS rebinding); those requests still
// name the site in their Host header. So the page answers only when Host
// names the bound address (any IP literal when bound to a wildcard address),
// "localhost" when bound to a loopback address, or a name the administrator
// listed in admin.allowed_hosts. An IP literal cannot be rebound.
//
// Values; immutable after construction and safe to share between threads.
#ifndef TB_ADMIN_HOST_POLICY_H_
#define TB_ADMIN_HOST_POLICY_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/netaddr.h"

namespace tb::admin {

// The longest Host or Origin value looked at; longer ones are refused.
constexpr size_t kMaxAuthority = 300;

// The host and port of a Host header, or of an origin.
struct Authority {
  std::string name;          // a host name in lower case, without a final "."; empty for an IP literal
  std::optional<IPAddr> ip;  // an IP literal (IPv6 written in brackets), IPv4-mapped ones as IPv4
  int port = 0;              // 0 when none was written

  // Same name or address, and the same port once an absent one is taken as
  // defaultPort.
  bool Same(const Authority& o, int defaultPort) const;
};

// Parses "host", "host:port", "[v6]" or "[v6]:port" (port 1-65535, digits
// only; host names of letters, digits, "-", "_" and "."). False on anything
// else, zones included.
bool parseAuthority(std::string_view text, Authority* out);

// Whether origin, an Origin header value ("scheme://host[:port]"), names
// the scheme the page is served with (https when tls, else http) and the
// host and port of host; an absent port is the scheme's default. "null",
// another scheme, or anything after the authority is no match.
bool sameOrigin(std::string_view origin, const Authority& host, bool tls);

class HostPolicy {
 public:
  // bind: the administration address (empty: every address, as the listener
  // takes it); allowed: the names and addresses of admin.allowed_hosts.
  HostPolicy(std::string_view bind, const std::vector<std::string>& allowed);

  // Whether a request whose Host is host is answered.
  bool Allows(const Authority& host) const;

 private:
  std::optional<IPAddr> bound_;  // unset when the bind is no IP address
  bool wildcard_ = false;        // bound to 0.0.0.0 or ::
  bool loopback_ = false;
  std::vector<std::string> names_;  // lower case
  std::vector<IPAddr> addresses_;
};

}  // namespace tb::admin

#endif  // TB_ADMIN_HOST_POLICY_H_
