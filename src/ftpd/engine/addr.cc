/*
 * Turns PORT and EPRT arguments into a host and port, and formats the PASV and EPSV replies. Both
 * parsers split their text with Split and check each field with Number. Split keeps empty fields,
 * so a missing value fails the field check. Number rejects signs, trailing characters, too many
 * digits and out-of-range values.
 */
#include "ftpd/engine/addr.h"

#include <charconv>
#include <vector>

namespace tb::ftpd::engine {
namespace {

// A decimal number of at most `digits` digits using the whole field.
std::optional<int> Number(std::string_view s, int max, size_t digits) {
  if (s.empty() || s.size() > digits) return std::nullopt;
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars accepts a leading minus, so "-1" parses to -1 and is refused only by the v < 0
  // test; "256" with max 255 fails the range check.
  if (ec != std::errc() || p != s.data() + s.size() || v < 0 || v > max) return std::nullopt;
  return v;
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t i = s.find(sep, start);
    // Empty fields are kept: "a,,b" yields "a", "", "b", and a trailing separator yields an empty
    // last field.
    out.push_back(s.substr(start, i == std::string_view::npos ? std::string_view::npos : i - start));
    if (i == std::string_view::npos) return out;
    start = i + 1;
  }
}

}  // namespace

HostPort FromEndpoint(const std::optional<platform::Endpoint>& e) {
  if (!e) return {};
  HostPort hp{e->ip.Unmap(), e->port};
  hp.ip.zone.clear();
  return hp;
}

std::optional<HostPort> ParsePort(std::string_view arg) {
  auto f = Split(arg, ',');
  if (f.size() != 6) return std::nullopt;
  int v[6];
  for (int i = 0; i < 6; ++i) {
    auto n = Number(f[i], 255, 3);
    if (!n) return std::nullopt;
    v[i] = *n;
  }
  HostPort hp;
  hp.ip = IPAddr::V4(static_cast<uint8_t>(v[0]), static_cast<uint8_t>(v[1]), static_cast<uint8_t>(v[2]),
                     static_cast<uint8_t>(v[3]));
  // For example p1=21 and p2=144 give 21*256+144 = 5520.
  hp.port = v[4] * 256 + v[5];
  if (hp.port == 0) return std::nullopt;
  return hp;
}

std::optional<HostPort> ParseEprt(std::string_view arg) {
  // 8 is the shortest text that can pass: "|2|::|1|".
  if (arg.size() < 8) return std::nullopt;
  char d = arg[0];
  if (d < 33 || d > 126 || arg.back() != d) return std::nullopt;
  auto f = Split(arg.substr(1, arg.size() - 2), d);
  if (f.size() != 3) return std::nullopt;
  auto ip = IPAddr::Parse(f[1]);
  if (!ip) return std::nullopt;
  // Protocol 1 must name an IPv4 address and 2 an IPv6 one; any other protocol is refused.
  if ((f[0] == "1" && !ip->is4) || (f[0] == "2" && ip->is4) || (f[0] != "1" && f[0] != "2")) return std::nullopt;
  auto port = Number(f[2], 65535, 5);
  if (!port || *port == 0) return std::nullopt;
  return HostPort{ip->Unmap(), *port};
}

std::string PasvReplyText(const IPAddr& ip, int port) {
  std::string s = "Entering Passive Mode (";
  for (int i = 0; i < 4; ++i) s += std::to_string(ip.bytes[i]) + ",";
  // Port 5520 is written as "21,144", the reverse of ParsePort.
  s += std::to_string(port / 256) + "," + std::to_string(port % 256) + ").";
  return s;
}

std::string EpsvReplyText(int port) { return "Entering Extended Passive Mode (|||" + std::to_string(port) + "|)."; }

}  // namespace tb::ftpd::engine
