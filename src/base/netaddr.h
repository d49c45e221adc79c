// IP addresses as values: parsing, printing, loopback test, and the
// IPv4-mapped IPv6 form; "host:port" texts. Plain C++: the system's socket
// address structures are met only inside the platform layer.
#ifndef TB_BASE_NETADDR_H_
#define TB_BASE_NETADDR_H_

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
  // The strict forms: four decimal parts without leading zeros; IPv6 in
  // hex groups with at most one "::" and an optional dotted IPv4 tail.
  static std::optional<IPAddr> Parse(std::string_view text, bool allow_zone = false);
  static IPAddr V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);

  // True for ::ffff:a.b.c.d.
  bool Is4In6() const;
  // ::ffff:a.b.c.d as the IPv4 address; anything else unchanged.
  IPAddr Unmap() const;
  bool IsLoopback() const;
  bool IsUnspecified() const;
  int BitLen() const { return is4 ? 32 : 128; }
  // "10.0.0.1", "2001:db8::1", "fe80::1%eth0": the longest run of two or
  // more zero groups shortened to "::", lower-case hex, and the IPv4 tail
  // of "::ffff:a.b.c.d" and "::a.b.c.d" in dotted form.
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

// The parts of "host:port" or "[host]:port", as views into the text.
struct HostPortText {
  std::string_view host;  // without the brackets; may be empty
  std::string_view port;  // the text after the colon, unchecked; may be empty
  bool has_port = false;  // false: "host" or "[host]" alone
  bool bracketed = false;
};
// Splits an address with a port. A bracketed host ends at the first "]",
// which must end the text or be followed by ":"; a plain host is what lies
// before the only colon and holds no bracket. The port holds no colon or
// bracket. Without port_optional the port (possibly empty) must be there.
// Callers check the host and the port themselves.
std::optional<HostPortText> SplitHostPort(std::string_view text, bool port_optional = false);
// A port number: one to five decimal digits, at most 65535.
std::optional<int> ParsePortNumber(std::string_view text);

}  // namespace tb

#endif  // TB_BASE_NETADDR_H_
