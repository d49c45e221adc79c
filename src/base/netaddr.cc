#include "base/netaddr.h"

#include <arpa/inet.h>

#include <cstring>

namespace tb {

std::optional<IPAddr> IPAddr::Parse(std::string_view text, bool allow_zone) {
  if (text.empty() || text.size() > 100) return std::nullopt;
  std::string s(text);
  IPAddr a;
  if (s.find(':') == std::string::npos) {
    // inet_pton accepts only the strict dotted-quad form, as we want.
    in_addr v4;
    if (inet_pton(AF_INET, s.c_str(), &v4) != 1) return std::nullopt;
    a.is4 = true;
    std::memcpy(a.bytes.data(), &v4, 4);
    return a;
  }
  if (auto pct = s.find('%'); pct != std::string::npos) {
    if (!allow_zone || pct + 1 == s.size()) return std::nullopt;
    a.zone = s.substr(pct + 1);
    s.resize(pct);
  }
  in6_addr v6;
  if (inet_pton(AF_INET6, s.c_str(), &v6) != 1) return std::nullopt;
  std::memcpy(a.bytes.data(), &v6, 16);
  return a;
}

IPAddr IPAddr::FromSockaddr(const sockaddr* sa) {
  IPAddr a;
  if (sa->sa_family == AF_INET) {
    a.is4 = true;
    std::memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
  } else if (sa->sa_family == AF_INET6) {
    std::memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
  }
  return a;
}

IPAddr IPAddr::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  IPAddr r;
  r.is4 = true;
  r.bytes[0] = a, r.bytes[1] = b, r.bytes[2] = c, r.bytes[3] = d;
  return r;
}

bool IPAddr::Is4In6() const {
  if (is4) return false;
  for (int i = 0; i < 10; ++i) {
    if (bytes[i] != 0) return false;
  }
  return bytes[10] == 0xff && bytes[11] == 0xff;
}

IPAddr IPAddr::Unmap() const {
  if (!Is4In6()) return *this;
  return V4(bytes[12], bytes[13], bytes[14], bytes[15]);
}

bool IPAddr::IsLoopback() const {
  if (is4) return bytes[0] == 127;
  if (Is4In6()) return bytes[12] == 127;
  for (int i = 0; i < 15; ++i) {
    if (bytes[i] != 0) return false;
  }
  return bytes[15] == 1;
}

bool IPAddr::IsUnspecified() const {
  const int n = is4 ? 4 : 16;
  for (int i = 0; i < n; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

std::string IPAddr::String() const {
  char buf[INET6_ADDRSTRLEN];
  if (is4) {
    inet_ntop(AF_INET, bytes.data(), buf, sizeof buf);
    return buf;
  }
  inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf);
  std::string out = buf;
  if (!zone.empty()) out += "%" + zone;
  return out;
}

std::string JoinHostPort(std::string_view host, int port) {
  const bool v6 = host.find(':') != std::string_view::npos;
  std::string out;
  out.reserve(host.size() + 8);
  if (v6) out.push_back('[');
  out.append(host);
  if (v6) out.push_back(']');
  out.push_back(':');
  out.append(std::to_string(port));
  return out;
}

}  // namespace tb
