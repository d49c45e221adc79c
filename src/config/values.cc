// The small readers of single values: addresses, port ranges, homes,
// networks, token labels, and the default sections.
#include "base/path.h"
#include "base/quote.h"
#include "config/config.h"
#include "config/text.h"

namespace tb::config {

using internal::ParseInt;
using internal::TrimSpace;

namespace {

// The port is printed as stored, so that an out-of-range port shows as
// written in messages rather than truncated.
std::string HostPort(const std::string& host, int64_t port) {
  std::string out = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return out + ":" + std::to_string(port);
}

}  // namespace

std::string ServerConfig::Addr() const { return HostPort(Bind, Port); }
std::string AdminConfig::Addr() const { return HostPort(Bind, Port); }

Result<PortRange> ServerConfig::PassiveRange() const {
  if (PassivePorts.empty()) return PortRange{};
  const auto dash = PassivePorts.find('-');
  if (dash == std::string::npos) {
    return Error::New(ErrorKind::kInvalidConfig, "passive_ports " + Quote(PassivePorts) + ": want \"start-end\"");
  }
  int64_t a = 0, b = 0;
  const std::string_view text(PassivePorts);
  if (!ParseInt(TrimSpace(text.substr(0, dash)), &a) || !ParseInt(TrimSpace(text.substr(dash + 1)), &b) || a < 1 ||
      b > 65535 || b < a) {
    return Error::New(ErrorKind::kInvalidConfig,
                      "passive_ports " + Quote(PassivePorts) + ": want \"start-end\" within 1-65535");
  }
  return PortRange{static_cast<int>(a), static_cast<int>(b), true};
}

std::string UserConfig::HomeDir() const {
  if (Home.empty()) return Username;
  // Both separators: ".." stays at the start of a relative path and
  // vanishes at the start of a rooted one.
  return CleanPath(Home, PathSeparators::kSlashOrBackslash);
}

bool Network::Contains(const IPAddr& ip) const {
  if (!usable) return false;
  // Only a mapped address is copied (as its IPv4 form): checks on the
  // admission path run under a lock for every connection.
  if (ip.Is4In6()) return Contains(ip.Unmap());
  if (ip.is4 != addr.is4) return false;
  if (prefix > ip.BitLen()) return false;
  int bits = prefix;
  for (int i = 0; bits > 0; ++i, bits -= 8) {
    const uint8_t mask = bits >= 8 ? 0xFF : static_cast<uint8_t>(0xFF << (8 - bits));
    if ((ip.bytes[i] & mask) != (addr.bytes[i] & mask)) return false;
  }
  return true;
}

std::string Network::String() const { return addr.String() + "/" + std::to_string(prefix); }

namespace {

void ClearHostBits(IPAddr* a, int prefix) {
  int keep = prefix;
  for (size_t i = 0; i < a->bytes.size(); ++i) {
    if (keep >= 8) {
      keep -= 8;
    } else {
      a->bytes[i] &= static_cast<uint8_t>(0xFF << (8 - keep));
      keep = 0;
    }
  }
}

}  // namespace

Result<Network> ParseNetwork(std::string_view raw) {
  const std::string_view text = TrimSpace(raw);
  if (auto ip = IPAddr::Parse(text, /*allow_zone=*/true)) {
    Network n;
    n.addr = ip->Unmap();
    n.addr.zone.clear();
    n.prefix = n.addr.BitLen();
    return n;
  }
  const auto slash = text.find('/');
  if (slash != std::string_view::npos) {
    auto ip = IPAddr::Parse(text.substr(0, slash));
    const std::string_view len = text.substr(slash + 1);
    // One to three digits, no sign and no leading zero.
    const bool digits = !len.empty() && len.size() <= 3 &&
                        len.find_first_not_of("0123456789") == std::string_view::npos &&
                        !(len.size() > 1 && len[0] == '0');
    int64_t bits = -1;
    if (ip && digits && ParseInt(len, &bits) && bits <= ip->BitLen()) {
      Network n;
      n.addr = *ip;
      n.prefix = static_cast<int>(bits);
      if (ip->Is4In6()) {
        n.addr = ip->Unmap();
        if (bits >= 96) {
          n.prefix = static_cast<int>(bits - 96);  // the mapped range's own bits
        } else if (bits > 32) {
          n.usable = false;
        }
      }
      ClearHostBits(&n.addr, n.usable ? n.prefix : n.addr.BitLen());
      return n;
    }
  }
  return Error::New(ErrorKind::kInvalidConfig,
                    Quote(text) + " is not an IP address or a network like 192.168.1.0/24");
}

std::string ValidTokenLabel(std::string_view label) {
  if (TrimSpace(label).empty()) return "give the token a label";
  size_t count = 0;
  for (size_t i = 0; i < label.size();) {
    size_t n;
    DecodeRune(label, i, &n);
    i += n;
    ++count;
  }
  if (count > 64) return "the label must be at most 64 characters";
  // Every byte of a multi-byte sequence is 0x80 or above, so a byte test
  // finds exactly the control characters.
  for (unsigned char c : label) {
    if (c < 32 || c == 127) return "the label must not contain control characters";
  }
  return "";
}

SecurityConfig DefaultSecurity() {
  SecurityConfig s;
  s.MaxConnections = 200;
  s.MaxConnectionsPerIP = 20;
  s.MaxLoginFailures = 5;
  s.BanMinutes = 15;
  s.MaxUploadMB = 0;
  s.BanEscalation = {1, 0, 0};
  return s;
}

LogConfig DefaultLog() { return LogConfig{true, 30, 200}; }

SecurityConfig SecurityOrDefault(const Config& cfg) { return cfg.Security ? *cfg.Security : DefaultSecurity(); }
LogConfig LogOrDefault(const Config& cfg) { return cfg.Log ? *cfg.Log : DefaultLog(); }

Config Example(const std::string& root, const std::string& hash) {
  Config c;
  c.Root = root;
  ServerConfig ftp{.Protocol = "ftp", .Bind = "0.0.0.0", .Port = 2121};
  ServerConfig ftps{.Protocol = "ftps", .Bind = "0.0.0.0", .Port = 2990, .TLSMode = "explicit"};
  ServerConfig sftp{.Protocol = "sftp", .Bind = "0.0.0.0", .Port = 2222};
  c.Servers = std::vector<ServerConfig>{ftp, ftps, sftp};
  UserConfig admin{.Username = "admin", .PasswordHash = hash, .Home = "."};
  admin.Permissions = std::vector<std::string>{"read", "write", "delete", "list"};
  UserConfig guest{.Username = "guest", .PasswordHash = hash};
  guest.Permissions = std::vector<std::string>{"read", "list"};
  c.Users = std::vector<UserConfig>{admin, guest};
  c.Security = DefaultSecurity();
  c.Log = DefaultLog();
  return c;
}

}  // namespace tb::config
