// Checking a record: every rule runs, each problem becomes one message that
// starts with the key path of the value at fault; defaults are filled in.
#include <algorithm>
#include <optional>
#include <set>
#include <tuple>

#include "base/netaddr.h"
#include "base/quote.h"
#include "config/config.h"
#include "config/pubkey.h"
#include "config/text.h"
#include "config/validate.h"

namespace tb::config {

namespace internal {

// Each message becomes its own kInvalidConfig error, and Join merges them in the order Add
// received them.
Error Problems::ToError() const {
  std::vector<Error> errs;
  errs.reserve(messages_.size());
  for (const auto& m : messages_) errs.push_back(Error::New(ErrorKind::kInvalidConfig, m));
  return Join(errs);
}

}  // namespace internal

namespace {

using internal::Problems;

// 10080 minutes is 7 × 24 × 60, one week. kMaxMB is 2^40 megabytes, and 3600 seconds is one hour.
constexpr int64_t kMaxIdleMinutes = 10080;
constexpr int64_t kMaxMB = int64_t{1} << 40;
constexpr int64_t kMaxLoginGraceSeconds = 3600;
constexpr int64_t kMaxCount = 1000000;

// Builds the key path of a list item, e.g. At("servers", 2) gives "servers[2]".
std::string At(const char* list, size_t i) { return std::string(list) + "[" + std::to_string(i) + "]"; }

bool IsIP(const std::string& s) { return IPAddr::Parse(s).has_value(); }

bool PortOK(int64_t port) { return port >= 1 && port <= 65535; }

void CheckServers(Config* cfg, Problems* p) {
  std::set<std::string> seen;
  for (size_t i = 0; i < cfg->Servers.size(); ++i) {
    ServerConfig& s = cfg->Servers[i];
    const std::string at = At("servers", i);
    // The protocol is lowered in place, so "SFTP" is stored and compared as "sftp" here and by
    // later readers of the record.
    s.Protocol = internal::Lower(s.Protocol);
    if (s.Protocol == "ftps") {
      // The default of "explicit" is filled in only for ftps. The TLS mode of ftp and sftp entries
      // is neither defaulted nor checked.
      if (s.TLSMode.empty()) s.TLSMode = "explicit";
      if (s.TLSMode != "explicit" && s.TLSMode != "implicit") {
        p->Add(at + ".tls_mode: " + Quote(s.TLSMode) + " is not \"explicit\" or \"implicit\"");
      }
      // Comparing the two empty() results requires both files to be set or both to be unset; only
      // one of them set is refused.
      if (s.CertFile.empty() != s.KeyFile.empty()) p->Add(at + ": cert_file and key_file must be set together");
    }
    // This runs after the ftps branch, so an unknown protocol gets only this message and none of
    // the TLS ones.
    if (s.Protocol != "ftp" && s.Protocol != "ftps" && s.Protocol != "sftp") {
      p->Add(at + ".protocol: " + Quote(s.Protocol) + " is not \"ftp\", \"ftps\" or \"sftp\"");
    }
    // Defaults are written back into cfg, so validation also completes the record. An empty bind
    // becomes all IPv4 interfaces.
    if (s.Bind.empty()) s.Bind = "0.0.0.0";
    if (!IsIP(s.Bind)) p->Add(at + ".bind: " + Quote(s.Bind) + " is not an IP address");
    if (!PortOK(s.Port)) p->Add(at + ".port: " + std::to_string(s.Port) + " is outside 1-65535");
    if (s.IdleTimeoutMinutes < 0 || s.IdleTimeoutMinutes > kMaxIdleMinutes) {
      p->Add(at + ".idle_timeout_minutes: " + std::to_string(s.IdleTimeoutMinutes) + " is outside 0-" +
             std::to_string(kMaxIdleMinutes));
    }
    if (!s.PublicHost.empty()) {
      auto ip = IPAddr::Parse(s.PublicHost);
      // The public host must parse as an address whose Unmap result is IPv4. Host names and plain
      // IPv6 addresses are refused.
      if (!ip || !ip->Unmap().is4) p->Add(at + ".public_host: " + Quote(s.PublicHost) + " is not an IPv4 address");
    }
    // The error text is appended after "servers[i]." with no key of its own, so the rest of the
    // key path comes from the message itself.
    if (auto r = s.PassiveRange(); !r.ok()) p->Add(at + "." + r.error().message());
    const std::string addr = s.Addr();
    // A repeated address makes insert return false, and the later server gets the message. Addr()
    // is read after the bind default, so two servers with empty binds on one port collide as
    // 0.0.0.0.
    if (!seen.insert(addr).second) p->Add(at + ": " + addr + " is used by another server");
  }
}

void CheckAdmin(Config* cfg, Problems* p) {
  AdminConfig& a = *cfg->Admin;
  // An admin listener with no bind defaults to loopback only.
  if (a.Bind.empty()) a.Bind = "127.0.0.1";
  if (!IsIP(a.Bind)) p->Add("admin.bind: " + Quote(a.Bind) + " is not an IP address");
  if (!PortOK(a.Port)) p->Add("admin.port: " + std::to_string(a.Port) + " is outside 1-65535");
  if (a.PasswordHash.empty()) p->Add("admin.password_hash: required");
  for (size_t i = 0; i < a.AllowedHosts.size(); ++i) {
    if (!internal::ValidHostName(a.AllowedHosts[i])) {
      p->Add("admin." + At("allowed_hosts", i) + ": " + Quote(a.AllowedHosts[i]) + " is not a host name or IP address");
    }
  }
  // This compares against server addresses whose binds CheckServers has already defaulted, so
  // CheckServers must run first.
  const std::string addr = a.Addr();
  for (const auto& s : cfg->Servers) {
    if (s.Addr() == addr) {
      p->Add("admin: " + addr + " is used by a server");
      break;
    }
  }
}

void CheckSecurity(const SecurityConfig& s, Problems* p) {
  // Pairs of key name and list pointer let one loop produce messages such as "security.deny[1]:
  // ...".
  for (const auto& [key, list] : {std::pair{"allow", &s.Allow}, std::pair{"deny", &s.Deny}}) {
    for (size_t i = 0; i < list->size(); ++i) {
      if (auto n = ParseNetwork((*list)[i]); !n.ok()) {
        p->Add("security." + At(key, i) + ": " + n.error().message());
      }
    }
  }
  // Zero is accepted for these counts; only negative values are reported.
  const std::pair<const char*, int64_t> counts[] = {
      {"max_connections", s.MaxConnections},   {"max_connections_per_ip", s.MaxConnectionsPerIP},
      {"max_login_failures", s.MaxLoginFailures}, {"ban_minutes", s.BanMinutes},
      {"max_upload_mb", s.MaxUploadMB},
  };
  for (const auto& [key, v] : counts) {
    if (v < 0) p->Add(std::string("security.") + key + ": must not be negative");
  }
  // A failure limit without a ban length is refused, e.g. max_login_failures 5 with ban_minutes 0.
  if (s.MaxLoginFailures > 0 && s.BanMinutes == 0) p->Add("security.ban_minutes: required when max_login_failures is set");
  if (s.MaxUploadMB > kMaxMB) p->Add("security.max_upload_mb: too large");
  // These settings are optional and checked only when present. Each tuple holds a reference to the
  // optional field together with its upper bound.
  const std::tuple<const char*, const std::optional<int64_t>&, int64_t> later[] = {
      {"login_grace_seconds", s.LoginGraceSeconds, kMaxLoginGraceSeconds},
      {"max_unauthenticated_per_ip", s.MaxUnauthenticatedPerIP, kMaxCount},
      {"max_connections_per_ip_per_minute", s.MaxConnectionsPerIPPerMinute, kMaxCount},
  };
  for (const auto& [key, v, most] : later) {
    if (!v) continue;
    if (*v < 0) p->Add(std::string("security.") + key + ": must not be negative");
    if (*v > most) p->Add(std::string("security.") + key + ": too large");
  }

  const BanEscalation& e = s.BanEscalation;
  const std::pair<const char*, int64_t> esc[] = {
      {"ban_multiplier", e.Multiplier}, {"ban_max_minutes", e.MaxMinutes}, {"ban_memory_hours", e.MemoryHours}};
  for (const auto& [key, v] : esc) {
    if (v < 0) p->Add(std::string("security.ban_escalation.") + key + ": must not be negative");
  }
  // 1048576 minutes is 2^20; 87600 hours is 3650 days × 24.
  if (e.Multiplier > 1000) p->Add("security.ban_escalation.ban_multiplier: too large");
  if (e.MaxMinutes > 1048576) p->Add("security.ban_escalation.ban_max_minutes: too large");
  if (e.MemoryHours > 87600) p->Add("security.ban_escalation.ban_memory_hours: too large");
  // With escalation on, it needs a ceiling at least as long as the first ban and a nonzero memory
  // span. A ceiling of 0 gets only the "required" message, not the "below" one as well.
  if (e.Enabled()) {
    if (e.MaxMinutes == 0) {
      p->Add("security.ban_escalation.ban_max_minutes: required when ban_multiplier is above 1");
    } else if (e.MaxMinutes < s.BanMinutes) {
      p->Add("security.ban_escalation.ban_max_minutes: must not be below ban_minutes");
    }
    if (e.MemoryHours == 0) p->Add("security.ban_escalation.ban_memory_hours: required when ban_multiplier is above 1");
  }
}

void CheckLog(const LogConfig& l, Problems* p) {
  if (l.RetentionDays < 0) p->Add("log.retention_days: must not be negative");
  // 36500 days caps the retention; the message points to 0, which keeps events whatever their age.
  if (l.RetentionDays > 36500) p->Add("log.retention_days: too large; use 0 to keep events whatever their age");
  if (l.MaxMB < 0) p->Add("log.max_mb: must not be negative");
  if (l.MaxMB > kMaxMB) p->Add("log.max_mb: too large; use 0 for no limit");
}

// Each key line must read as a key (config/pubkey.h) and appear once. The
// messages name the account and the line as the page shows it (from 1).
void CheckKeys(const UserConfig& u, const std::string& at, Problems* p) {
  // Going over the limit is reported once, but every line is still parsed, so each bad line also
  // gets its own message.
  if (u.PublicKeys.size() > kMaxKeysPerAccount) {
    p->Add(at + ".public_keys: at most " + std::to_string(kMaxKeysPerAccount) + " are allowed");
  }
  // Keys are compared by their decoded blob with a linear search. The same key written with a
  // different comment still counts as a repeat.
  std::vector<std::pair<std::string, size_t>> seen;  // decoded key, its line
  for (size_t i = 0; i < u.PublicKeys.size(); ++i) {
    const std::string where = at + ".public_keys[" + std::to_string(i) + "]: account " + Quote(u.Username) +
                              ", line " + std::to_string(i + 1) + ": ";
    auto k = ParseAuthorizedKey(u.PublicKeys[i]);
    if (!k.ok()) {
      p->Add(where + k.error().message());
      continue;
    }
    auto same = std::find_if(seen.begin(), seen.end(), [&](const auto& s) { return s.first == k->blob; });
    if (same != seen.end()) {
      p->Add(where + "the same key as line " + std::to_string(same->second));
      continue;
    }
    // The blob can be moved out because k is dropped at the end of this iteration.
    seen.emplace_back(std::move(k->blob), i + 1);
  }
}

void CheckUsers(const Config& cfg, Problems* p) {
  std::set<std::string> seen;
  for (size_t i = 0; i < cfg.Users.size(); ++i) {
    const UserConfig& u = cfg.Users[i];
    const std::string at = At("users", i);
    const std::string& name = u.Username;
    // The else-if chain reports at most one username problem. Empty and bad names are still
    // inserted into seen, so a second empty name reports "required" again, not "defined twice".
    if (name.empty()) {
      p->Add(at + ".username: required");
    } else if (name.find_first_of(std::string_view(":/\0", 3)) != std::string::npos || name == "." || name == "..") {
      p->Add(at + ".username: " + Quote(name) + " must not be \".\" or \"..\" or contain ':' or '/'");
    } else if (seen.count(name) != 0) {
      p->Add(at + ".username: " + Quote(name) + " is defined twice");
    }
    seen.insert(name);
    // An account with public keys may do without a password.
    const bool keysOnly = !u.PublicKeys.empty() && u.Password.empty() && u.PasswordHash.empty();
    if (u.Password.empty() == u.PasswordHash.empty() && !keysOnly) {
      p->Add(at + ": set exactly one of password and password_hash");
    }
    if (!internal::IsLocalHome(u.HomeDir())) p->Add(at + ".home: " + Quote(u.Home) + " must be a folder below root");
    for (const auto& perm : u.Permissions) {
      if (perm != "read" && perm != "write" && perm != "delete" && perm != "list") {
        p->Add(at + ".permissions: " + Quote(perm) + " is not \"read\", \"write\", \"delete\" or \"list\"");
      }
    }
    CheckKeys(u, at, p);
  }
}

}  // namespace

namespace internal {

// "nul.txt" cuts to "nul" and folds to "NUL", which matches. "COM1 " loses its trailing blank and
// matches as "COM1".
bool IsReservedDeviceName(std::string_view name) {
  // A device name may carry anything after a dot or colon, and blanks at
  // the end are ignored.
  std::string_view base = name.substr(0, name.find_first_of(".:"));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  const std::string upper = [&] {
    std::string u(base);
    for (char& c : u) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return u;
  }();
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL" || upper == "CONIN$" ||
      upper == "CONOUT$") {
    return true;
  }
  // Four bytes or more covers "COM" or "LPT" with one ASCII digit, and also with a two-byte UTF-8
  // superscript digit; any longer suffix fails both tests.
  if (upper.size() >= 4 && (upper.compare(0, 3, "COM") == 0 || upper.compare(0, 3, "LPT") == 0)) {
    const std::string_view digit = std::string_view(upper).substr(3);
    // The digits 1-9, and the superscript digits that Windows also takes.
    return (digit.size() == 1 && digit[0] >= '1' && digit[0] <= '9') || digit == "\u00b9" || digit == "\u00b2" ||
           digit == "\u00b3";
  }
  return false;
}

// "." is the root itself. Empty, rooted or backslash-rooted homes are refused, as is any home
// containing a colon.
bool IsLocalHome(std::string_view home) {
  if (home == ".") return true;
  if (home.empty() || home[0] == '/' || home[0] == '\\') return false;
  if (home.find(':') != std::string_view::npos) return false;
  // A home taken from a username is not cleaned, so climbing is counted
  // element by element rather than looked for at the start only.
  int depth = 0;
  size_t i = 0;
  // Depth is tracked element by element: "a/../b" goes 1, 0, 1 and passes, while "a/../../b" drops
  // to -1 and fails. Empty elements from "a//b" or a trailing separator add nothing. The <= bound
  // makes the last element get checked.
  while (i <= home.size()) {
    size_t j = home.find_first_of("/\\", i);
    if (j == std::string_view::npos) j = home.size();
    const std::string_view elem = home.substr(i, j - i);
    if (elem == "..") {
      if (--depth < 0) return false;
    } else if (!elem.empty() && elem != ".") {
      ++depth;
    }
    // Every element is tested, not only the last, so "CON/a" and "a/nul.txt/b" are both refused.
    if (IsReservedDeviceName(elem)) return false;
    i = j + 1;
  }
  return true;
}

}  // namespace internal

// Every check runs and adds to one problem list, so a single call reports all faults. Defaults are
// filled into cfg along the way, and CheckServers runs before CheckAdmin, whose address comparison
// depends on the server binds it sets.
Error Validate(Config* cfg) {
  Problems p;
  if (cfg->Root.empty()) p.Add("root: required");
  // The error from DataPath is appended so the message explains why no default was available.
  if (auto d = DataPath(*cfg); !d.ok()) p.Add("data_dir: not set and no default available: " + d.error().message());
  if (cfg->Servers.empty()) p.Add("servers: at least one is required");
  CheckServers(cfg, &p);
  // Admin, security and log are checked only when the section is present.
  if (cfg->Admin) CheckAdmin(cfg, &p);
  if (cfg->Security) CheckSecurity(*cfg->Security, &p);
  if (cfg->Log) CheckLog(*cfg->Log, &p);
  internal::CheckHooks(*cfg, &p);
  internal::CheckCommands(*cfg, &p);
  internal::CheckTokens(*cfg, &p);
  CheckUsers(*cfg, &p);
  return p.ToError();
}

}  // namespace tb::config
