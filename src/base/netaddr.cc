/*
 * Parses and prints IP addresses held as sixteen bytes plus a family flag and an optional zone,
 * and splits or joins "host:port" texts. Parse takes a text without a colon as IPv4; otherwise it
 * strips a zone after "%" and hands the rest to ParseV6. ParseV6 builds the groups in a scratch
 * buffer and then spreads them around the "::" gap. String reverses this: V4Text for IPv4, V6Text
 * with the longest zero run compressed, then the zone.
 */
#include "base/netaddr.h"

#include <algorithm>
#include <cstdio>

namespace tb {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four decimal parts 0..255 without leading zeros.
bool ParseV4(std::string_view s, uint8_t* out) {
  int parts = 0;
  int value = -1;  // -1: no digit yet in this part
  for (char c : s) {
    if (c >= '0' && c <= '9') {
      // value 0 means the part so far is a single "0", so another digit would make "01" or "00"; a
      // lone "0" part is still accepted.
      if (value == 0) return false;  // a leading zero
      value = (value < 0 ? 0 : value * 10) + (c - '0');
      if (value > 255) return false;
    } else if (c == '.') {
      if (value < 0 || parts == 3) return false;
      out[parts++] = static_cast<uint8_t>(value);
      value = -1;
    } else {
      return false;
    }
  }
  if (value < 0 || parts != 3) return false;
  out[3] = static_cast<uint8_t>(value);
  return true;
}

bool ParseV6(std::string_view s, uint8_t* out) {
  uint8_t tmp[16] = {};
  size_t n = 0;      // bytes filled
  int gap = -1;      // where "::" stands, in bytes
  size_t i = 0;
  if (s.starts_with("::")) {
    gap = 0;
    i = 2;
    if (s.size() == 2) {
      std::fill(out, out + 16, 0);
      return true;
    }
  } else if (s.starts_with(":")) {
    return false;
  }
  while (i < s.size()) {
    // One group: hex digits up to ':' or the end, or a dotted IPv4 tail.
    size_t j = i;
    while (j < s.size() && s[j] != ':' && s[j] != '.') ++j;
    if (j < s.size() && s[j] == '.') {
      if (n + 4 > 16 || !ParseV4(s.substr(i), tmp + n)) return false;
      n += 4;
      i = s.size();
      break;
    }
    const std::string_view group = s.substr(i, j - i);
    if (group.empty() || group.size() > 4) return false;
    unsigned v = 0;
    for (char c : group) {
      const int d = HexDigit(c);
      if (d < 0) return false;
      v = v * 16 + static_cast<unsigned>(d);
    }
    if (n + 2 > 16) return false;
    tmp[n++] = static_cast<uint8_t>(v >> 8);
    tmp[n++] = static_cast<uint8_t>(v & 0xff);
    if (j == s.size()) {
      i = j;
      break;
    }
    // s[j] == ':'
    if (j + 1 < s.size() && s[j + 1] == ':') {
      if (gap >= 0) return false;
      gap = static_cast<int>(n);
      i = j + 2;
      if (i == s.size()) break;
    } else {
      if (j + 1 == s.size()) return false;  // a trailing single colon
      i = j + 1;
    }
  }
  if (gap >= 0) {
    if (n == 16) return false;  // "::" must stand for at least one group
    // Example "1::2": tmp holds 00 01 00 02, gap is 2 and tail is 2, so out gets 00 01 at the
    // front, 00 02 in its last two bytes and zeros between.
    const size_t tail = n - static_cast<size_t>(gap);
    std::fill(out, out + 16, 0);
    std::copy(tmp, tmp + gap, out);
    std::copy(tmp + gap, tmp + n, out + 16 - tail);
    return true;
  }
  if (n != 16) return false;
  std::copy(tmp, tmp + 16, out);
  return true;
}

std::string V4Text(const uint8_t* b) {
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." + std::to_string(b[3]);
}

std::string V6Text(const uint8_t* b) {
  unsigned words[8];
  for (int i = 0; i < 8; ++i) words[i] = (unsigned{b[2 * i]} << 8) | b[2 * i + 1];
  // The longest run of zero groups, the first of equal ones; two at least.
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (words[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && words[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  if (best_len < 2) best = -1;
  std::string out;
  char hex[8];
  for (int i = 0; i < 8; ++i) {
    // Example 2001:db8:0:0:0:0:0:1 gives best 2 and best_len 5: the run adds a single ':' and the
    // next group adds its own, giving "2001:db8::1". A run at the start gives "::1" the same way.
    if (best >= 0 && i >= best && i < best + best_len) {
      if (i == best) out += ':';
      continue;
    }
    if (i != 0) out += ':';
    if (i == 6 && best == 0 && (best_len == 6 || (best_len == 5 && words[5] == 0xffff))) {
      out += V4Text(b + 12);
      return out;
    }
    std::snprintf(hex, sizeof hex, "%x", words[i]);
    out += hex;
  }
  // A run reaching the end has only one colon so far ("1:" for 1::), so a second is added; the
  // all-zero address becomes "::".
  if (best >= 0 && best + best_len == 8) out += ':';
  return out;
}

}  // namespace

std::optional<IPAddr> IPAddr::Parse(std::string_view text, bool allow_zone) {
  // Longer texts are refused before any parsing. A text with no colon is taken as IPv4, so a
  // "%zone" there fails in ParseV4.
  if (text.empty() || text.size() > 100) return std::nullopt;
  IPAddr a;
  if (text.find(':') == std::string_view::npos) {
    if (!ParseV4(text, a.bytes.data())) return std::nullopt;
    a.is4 = true;
    return a;
  }
  if (auto pct = text.find('%'); pct != std::string_view::npos) {
    if (!allow_zone || pct + 1 == text.size()) return std::nullopt;
    a.zone = std::string(text.substr(pct + 1));
    text = text.substr(0, pct);
  }
  if (!ParseV6(text, a.bytes.data())) return std::nullopt;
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
  if (is4) return V4Text(bytes.data());
  std::string out = V6Text(bytes.data());
  if (!zone.empty()) out += "%" + zone;
  return out;
}

std::string JoinHostPort(std::string_view host, int port) {
  // Any colon means brackets, so ("::1", 80) gives "[::1]:80"; the host itself is not checked.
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

std::optional<HostPortText> SplitHostPort(std::string_view text, bool port_optional) {
  HostPortText out;
  std::string_view rest;
  if (text.starts_with('[')) {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = text.substr(1, close - 1);
    out.bracketed = true;
    rest = text.substr(close + 1);
    if (rest.empty()) {
      if (!port_optional) return std::nullopt;
      return out;
    }
    if (rest[0] != ':') return std::nullopt;
    out.port = rest.substr(1);
  } else {
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos) {
      if (!port_optional) return std::nullopt;
      out.host = text;
    } else {
      out.host = text.substr(0, colon);
      out.port = text.substr(colon + 1);
      out.has_port = true;
    }
    if (out.host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  }
  // A bracketed host that reaches here had ":port" after it, since the bracket-only case returned
  // early.
  out.has_port = out.has_port || out.bracketed;
  // Example "a:b:c" splits at the first colon into "a" and "b:c", which this rejects.
  if (out.port.find_first_of(":[]") != std::string_view::npos) return std::nullopt;
  return out;
}

std::optional<int> ParsePortNumber(std::string_view text) {
  // Five digits at most keep v below 100000, so it cannot overflow; leading zeros pass, "00080"
  // giving 80.
  if (text.empty() || text.size() > 5) return std::nullopt;
  int v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v > 65535) return std::nullopt;
  return v;
}

}  // namespace tb
