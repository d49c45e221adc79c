// IP addresses as values: parsing, printing, loopback test, and the
// IPv4-mapped IPv6 form.
#ifndef TB_BASE_NETADDR_H_
#define TB_BASE_NETADDR_H_

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tb {

struct IPAddr {
  // IPv4 addresses use the first four bytes.
  std::array<uint8_t, 16> bytes{};
  bool is4 = false;
  std::string zone;  // IPv6 zone ("eth0" of fe80::1%eth0), usually empty

  // Dotted IPv4 ("10.0.0.1") or IPv6 text; a zone is accepted only when
  // allow_zone is true.
  static std::optional<IPAddr> Parse(std::string_view text, bool allow_zone = false);
  static IPAddr FromSockaddr(const sockaddr* sa);
  static IPAddr V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);

  // True for ::ffff:a.b.c.d.
  bool Is4In6() const;
  // ::ffff:a.b.c.d as the IPv4 address; anything else unchanged.
  IPAddr Unmap() const;
  bool IsLoopback() const;
  bool IsUnspecified() const;
  int BitLen() const { return is4 ? 32 : 128; }
  // "10.0.0.1", "2001:db8::1", "fe80::1%eth0".
  std::string String() const;

  friend bool operator==(const IPAddr& a, const IPAddr& b) {
    return a.is4 == b.is4 && a.bytes == b.bytes && a.zone == b.zone;
  }
  friend auto operator<=>(const IPAddr& a, const IPAddr& b) {
    if (a.is4 != b.is4) return a.is4 ? std::strong_ordering::less : std::strong_ordering::greater;
    if (auto c = a.bytes <=> b.bytes; c != 0) return c;
    return a.zone <=> b.zone;
  }
};

// "host:port" with IPv6 hosts in brackets.
std::string JoinHostPort(std::string_view host, int port);

}  // namespace tb

#endif  // TB_BASE_NETADDR_H_
