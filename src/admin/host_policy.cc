/*
 * Parses Host and Origin values into one normalized form, so that a comparison cannot be told
 * apart by letter case, a final dot, an IPv4-mapped IPv6 form or a zone. parseAuthority produces
 * that form, and sameOrigin uses it to compare an Origin with the request's Host. The HostPolicy
 * constructor normalizes admin.allowed_hosts the same way, so Allows can compare with plain
 * equality.
 */
#include "admin/host_policy.h"

#include <algorithm>
#include <charconv>

namespace tb::admin {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return out;
}

bool nameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.';
}

// 1-65535 written in one to five digits, nothing else.
bool parsePort(std::string_view s, int* port) {
  // The five-digit cap keeps from_chars within int range. Leading zeros still pass, so "00080"
  // gives 80, while "0" and "65536" are refused by the range check.
  if (s.empty() || s.size() > 5) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v < 1 || v > 65535) return false;
  *port = v;
  return true;
}

// The address as compared: an IPv4-mapped IPv6 address as IPv4, no zone.
IPAddr plain(IPAddr a) {
  a = a.Unmap();
  a.zone.clear();
  return a;
}

}  // namespace

bool Authority::Same(const Authority& o, int defaultPort) const {
  if (ip.has_value() != o.ip.has_value()) return false;
  if (ip ? *ip != *o.ip : name != o.name) return false;
  // An absent port counts as defaultPort, so with 80 "host" and "host:80" compare equal but
  // "host:8080" does not.
  return (port == 0 ? defaultPort : port) == (o.port == 0 ? defaultPort : o.port);
}

bool parseAuthority(std::string_view text, Authority* out) {
  if (text.empty() || text.size() > kMaxAuthority) return false;
  Authority a;
  std::string_view host, port;
  bool hasPort = false;
  if (text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return false;
    host = text.substr(1, close - 1);
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
      hasPort = true;
    }
    std::optional<IPAddr> ip = IPAddr::Parse(host);
    if (!ip || ip->is4) return false;
    a.ip = plain(*ip);
  } else {
    // The first colon splits host from port. An unbracketed IPv6 literal such as "::1" therefore
    // leaves an empty host and is refused.
    const size_t colon = text.find(':');
    host = text.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = text.substr(colon + 1);
      hasPort = true;
    }
    // nameChar admits no "@", "/", "?" or "#", which is what rejects user info, paths, queries and
    // fragments in an origin.
    if (host.empty() || !std::all_of(host.begin(), host.end(), nameChar)) return false;
    if (std::optional<IPAddr> ip = IPAddr::Parse(host)) {
      a.ip = plain(*ip);
    } else {
      std::string_view n = host;
      // The size check keeps a lone "." as it is instead of emptying it.
      if (n.size() > 1 && n.back() == '.') n.remove_suffix(1);  // "localhost." is "localhost"
      a.name = lower(n);
    }
  }
  // "host:" has an empty port, which parsePort refuses.
  if (hasPort && !parsePort(port, &a.port)) return false;
  *out = std::move(a);
  return true;
}

bool sameOrigin(std::string_view origin, const Authority& host, bool tls) {
  const size_t sep = origin.find("://");
  // The length cap matches parseAuthority's, and a value without "://", such as "null", is no
  // match.
  if (origin.size() > kMaxAuthority || sep == std::string_view::npos) return false;  // "null" too
  const std::string scheme = lower(origin.substr(0, sep));
  if (scheme != (tls ? "https" : "http")) return false;
  // An origin is a scheme and an authority only: no user, path, query or
  // fragment (parseAuthority refuses "@", "/", "?" and "#").
  Authority a;
  if (!parseAuthority(origin.substr(sep + 3), &a)) return false;
  return a.Same(host, tls ? 443 : 80);
}

HostPolicy::HostPolicy(std::string_view bind, const std::vector<std::string>& allowed) {
  // A bind that is no IP address (the listener refuses it) answers to the
  // listed names only.
  if (std::optional<IPAddr> ip = IPAddr::Parse(bind.empty() ? "::" : bind, /*allow_zone=*/true)) {
    const IPAddr a = plain(*ip);
    wildcard_ = a.IsUnspecified();
    bound_ = a;
    loopback_ = a.IsLoopback();
  }
  for (const std::string& h : allowed) {
    if (std::optional<IPAddr> ip = IPAddr::Parse(h)) {
      addresses_.push_back(plain(*ip));
    } else {
      std::string_view n = h;
      if (n.size() > 1 && n.back() == '.') n.remove_suffix(1);
      names_.push_back(lower(n));
    }
  }
}

bool HostPolicy::Allows(const Authority& host) const {
  if (host.ip) {
    // A wildcard bind admits any IP literal; otherwise only the bound address or a listed address
    // is admitted.
    if (wildcard_ || (bound_ && *host.ip == *bound_)) return true;
    return std::find(addresses_.begin(), addresses_.end(), *host.ip) != addresses_.end();
  }
  // "localhost" is admitted without being listed only when the bind itself is a loopback address.
  if (loopback_ && host.name == "localhost") return true;
  return std::find(names_.begin(), names_.end(), host.name) != names_.end();
}

}  // namespace tb::admin
