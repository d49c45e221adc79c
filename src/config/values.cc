// The small readers of single values: addresses, port ranges, homes,
// networks, token labels, and the default sections.
#include <charconv>

#include "base/quote.h"
#include "config/config.h"

namespace tb::config {

std::string ServerConfig::Addr() const { return JoinHostPort(Bind, static_cast<int>(Port)); }
std::string AdminConfig::Addr() const { return JoinHostPort(Bind, static_cast<int>(Port)); }

namespace {

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool ParseInt(std::string_view s, int64_t* out) {
  if (s.empty()) return false;
  if (s.front() == '+') s.remove_prefix(1);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

Result<PortRange> ServerConfig::PassiveRange() const {
  if (PassivePorts.empty()) return PortRange{};
  const auto dash = PassivePorts.find('-');
  if (dash == std::string::npos) {
    return Error::New(ErrorKind::kInvalidConfig, "passive_ports " + Quote(PassivePorts) + ": want \"start-end\"");
  }
  int64_t a = 0, b = 0;
  const std::string_view text(PassivePorts);
  if (!ParseInt(TrimBlanks(text.substr(0, dash)), &a) || !ParseInt(TrimBlanks(text.substr(dash + 1)), &b) || a < 1 ||
      b > 65535 || b < a) {
    return Error::New(ErrorKind::kInvalidConfig,
                      "passive_ports " + Quote(PassivePorts) + ": want \"start-end\" within 1-65535");
  }
  return PortRange{static_cast<int>(a), static_cast<int>(b), true};
}

std::string UserConfig::HomeDir() const {
  if (Home.empty()) return Username;
  // Lexical clean with both separators, in the manner of a path cleaner:
  // drop empty and "." elements, let ".." remove the element before it.
  std::vector<std::string> parts;
  bool rooted = Home[0] == '/' || Home[0] == '\\';
  std::string cur;
  auto flush = [&] {
    if (cur.empty() || cur == ".") {
    } else if (cur == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back("..");
      }
    } else {
      parts.push_back(cur);
    }
    cur.clear();
  };
  for (char c : Home) {
    if (c == '/' || c == '\\') {
      flush();
    } else {
      cur.push_back(c);
    }
  }
  flush();
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  if (out.empty()) out = ".";
  return out;
}

bool Network::Contains(const IPAddr& raw) const {
  const IPAddr ip = raw.Unmap();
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

Result<Network> ParseNetwork(std::string_view raw) {
  const std::string_view text = TrimBlanks(raw);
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
    int64_t bits = -1;
    const std::string_view len = text.substr(slash + 1);
    const bool digits = !len.empty() && len.size() <= 3 && len.find_first_not_of("0123456789") == std::string_view::npos;
    if (ip && digits && ParseInt(len, &bits) && bits <= ip->BitLen()) {
      Network n;
      n.addr = *ip;
      n.prefix = static_cast<int>(bits);
      if (ip->Is4In6()) {
        // An IPv4 network in IPv6 form; a prefix above 32 of the
        // remaining bits keeps no usable meaning but is accepted.
        n.addr = ip->Unmap();
        n.prefix = bits >= 96 ? static_cast<int>(bits - 96) : static_cast<int>(bits);
        if (bits < 96) n.prefix = 0;
      }
      int keep = n.prefix;
      for (size_t i = 0; i < 16; ++i) {
        if (keep >= 8) {
          keep -= 8;
        } else {
          n.addr.bytes[i] &= static_cast<uint8_t>(0xFF << (8 - keep)) & 0xFF;
          keep = 0;
        }
      }
      return n;
    }
  }
  return Error::New(ErrorKind::kInvalidConfig,
                    Quote(text) + " is not an IP address or a network like 192.168.1.0/24");
}

std::string ValidTokenLabel(std::string_view label) {
  if (TrimBlanks(label).empty() || label.find_first_not_of(' ') == std::string_view::npos) {
    return "give the token a label";
  }
  size_t count = 0;
  for (size_t i = 0; i < label.size();) {
    size_t n;
    DecodeRune(label, i, &n);
    i += n;
    ++count;
  }
  if (count > 64) return "the label must be at most 64 characters";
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
