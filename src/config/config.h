// The configuration record, its file and its small value readers.
//
// Config is a plain value: copy it, or Clone it for an independent deep copy.
// Nothing here is shared between threads; callers that share a record guard
// it themselves.
#ifndef TB_CONFIG_CONFIG_H_
#define TB_CONFIG_CONFIG_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/netaddr.h"
#include "base/timefmt.h"

namespace tb::config {

// A list that remembers whether it was absent (or JSON null) when empty, so
// that "users": null and "users": [] survive a round trip. A non-empty list
// is never null.
template <typename T>
struct List : std::vector<T> {
  using std::vector<T>::vector;
  List(std::vector<T> v) : std::vector<T>(std::move(v)) { null = false; }  // NOLINT
  bool null = true;
  bool IsNull() const { return this->empty() && null; }
  // Makes an empty list that is written as [].
  static List Empty() {
    List l;
    l.null = false;
    return l;
  }
};

struct PortRange {
  int first = 0;
  int last = 0;
  bool set = false;
};

struct ServerConfig {
  std::string Protocol;
  std::string Bind;
  int64_t Port = 0;
  bool Disabled = false;
  int64_t IdleTimeoutMinutes = 0;
  std::string PassivePorts;
  std::string PublicHost;
  std::string TLSMode;
  std::string CertFile;
  std::string KeyFile;
  std::string HostKeyFile;
  // FTPS only: a data connection must resume the control connection's TLS
  // session; written only when true.
  bool RequireTLSReuse = false;

  // "bind:port", the bind in brackets when it holds a colon.
  std::string Addr() const;
  // The "passive_ports" range; not set (no error) when empty.
  Result<PortRange> PassiveRange() const;
};

// What the administration page shows of one public key of an account.
struct KeyFingerprint {
  std::string Type;         // "ssh-ed25519" ...
  std::string Fingerprint;  // "SHA256:" and the unpadded base64 of the key's SHA-256
  std::string Comment;
};

struct UserConfig {
  std::string Username;
  std::string Password;
  std::string PasswordHash;
  std::string Home;
  List<std::string> Permissions;
  // authorized_keys lines the account may log in with over SFTP; written
  // only when not empty. An account with keys may have no password.
  List<std::string> PublicKeys;
  // View only, one per public key: filled by the administration page's
  // view; never saved, and ignored when read.
  std::vector<KeyFingerprint> KeyFingerprints;

  // The home folder relative to the root, lexically clean, "/" separators.
  std::string HomeDir() const;
};

struct AdminConfig {
  std::string Bind;
  int64_t Port = 0;
  std::string PasswordHash;
  // Host names (besides the bound address and IP literals) that requests
  // may name in their Host header; written only when not empty.
  List<std::string> AllowedHosts;

  std::string Addr() const;
};

struct BanEscalation {
  int64_t Multiplier = 0;
  int64_t MaxMinutes = 0;
  int64_t MemoryHours = 0;

  bool Enabled() const { return Multiplier > 1; }
};

struct SecurityConfig {
  List<std::string> Allow;
  List<std::string> Deny;
  int64_t MaxConnections = 0;
  int64_t MaxConnectionsPerIP = 0;
  int64_t MaxLoginFailures = 0;
  int64_t BanMinutes = 0;
  int64_t MaxUploadMB = 0;
  config::BanEscalation BanEscalation;
  // Settings added after the first release: absent from a file means the
  // default below, and they are written only when set.
  std::optional<int64_t> LoginGraceSeconds;
  std::optional<int64_t> MaxUnauthenticatedPerIP;
  std::optional<int64_t> MaxConnectionsPerIPPerMinute;

  // Seconds a connection has to log in; 0 means no limit.
  int64_t LoginGrace() const { return LoginGraceSeconds.value_or(kDefaultLoginGraceSeconds); }
  // Connections from one address that have not logged in yet; 0 means no
  // separate limit.
  int64_t MaxUnauthenticated() const { return MaxUnauthenticatedPerIP.value_or(kDefaultMaxUnauthenticatedPerIP); }
  // New connections from one address within a minute; 0 means no limit.
  int64_t MaxConnectionRate() const {
    return MaxConnectionsPerIPPerMinute.value_or(kDefaultMaxConnectionsPerIPPerMinute);
  }

  static constexpr int64_t kDefaultLoginGraceSeconds = 60;
  static constexpr int64_t kDefaultMaxUnauthenticatedPerIP = 10;
  static constexpr int64_t kDefaultMaxConnectionsPerIPPerMinute = 600;
};

struct LogConfig {
  bool Save = false;
  int64_t RetentionDays = 0;
  int64_t MaxMB = 0;
};

struct HookConfig {
  std::string URL;
  List<std::string> Events;
  std::string Secret;
  bool Disabled = false;
  bool HasSecret = false;  // view only; never saved
};

struct CommandConfig {
  std::string Name;
  List<std::string> Events;
  std::string Path;
  List<std::string> Args;
  int64_t TimeoutSeconds = 0;
  bool Stdin = false;
  bool Disabled = false;
};

struct TokenConfig {
  std::string ID;
  std::string Label;
  std::string Hash;
  std::string Scope;
  Timestamp Created;
  std::optional<Timestamp> LastUsed;
};

struct Config {
  std::string Root;
  std::string DataDir;
  List<ServerConfig> Servers;
  List<UserConfig> Users;
  std::optional<AdminConfig> Admin;
  std::optional<SecurityConfig> Security;
  std::optional<LogConfig> Log;
  List<HookConfig> Hooks;
  List<CommandConfig> Commands;
  List<TokenConfig> Tokens;

  // The absolute folder of the file the record came from or was saved to;
  // never part of the file.
  std::string Dir;
};

// The largest configuration file Load reads.
constexpr size_t kMaxFileBytes = 16u << 20;
// The deepest nesting of JSON arrays and objects Decode accepts; the record
// itself needs four levels.
constexpr int kMaxJsonDepth = 64;

// Reads, checks (Validate) and returns the file's record, with Dir set to the
// file's absolute folder. Errors: the system's error opening or reading the
// file; "<path>: <reader message>" or "<path>: <joined checking messages>"
// (kind kInvalidConfig).
Result<Config> Load(const std::string& path);
// Writes the record atomically: a hidden temporary file ".tarnbay-<digits>.tmp"
// (mode 0600) beside the path, fsync, rename over the path. Sets cfg->Dir on
// success; on failure the old file is unchanged, no temporary file is left
// and cfg->Dir is untouched. A text that is not valid UTF-8 is refused
// rather than written altered.
Error Save(Config* cfg, const std::string& path);
// An independent deep copy with the same Dir.
Config Clone(const Config& cfg);

// The record as JSON text, keys in file order, two-blank indentation, a line
// break at the end; <, > and & inside strings as \u003c, \u003e, \u0026.
// With view set, "has_secret" of webhooks is written (the administration
// page's view); the file never has it. Invalid UTF-8 is written as U+FFFD.
std::string Encode(const Config& cfg, bool view = false);
// Reads one JSON value into a record with the file's rules (case-insensitive
// keys with exact match preferred, unknown keys and wrong types refused,
// anything after the first value ignored, at most kMaxJsonDepth levels).
// Does not validate. "has_secret" is read only with view set (the page's
// edited record); from a file it is ignored. The error message is the
// reader's, without any path, kind kInvalidConfig.
Result<Config> Decode(std::string_view json, bool view = false);

// The data folder: DataDir, else "tarnbay-data" next to the file, else
// "tarnbay" in the user's configuration folder ($XDG_CONFIG_HOME, else
// $HOME/.config). Does not create it.
Result<std::string> DataPath(const Config& cfg);

struct Network {
  IPAddr addr;     // with the bits beyond prefix cleared
  int prefix = 0;  // 0..32 or 0..128
  // False for an IPv4 address written in IPv6 form with a prefix length
  // between 33 and 95: accepted, but it matches nothing.
  bool usable = true;
  bool Contains(const IPAddr& ip) const;
  std::string String() const;
};
// A single address (full prefix) or a network in prefix notation, with the
// bits beyond the prefix cleared; IPv4-mapped IPv6 forms are taken as IPv4
// (::ffff:a.b.c.d/p with p of 96 or more means the IPv4 network /p-96).
Result<Network> ParseNetwork(std::string_view text);

// Empty when acceptable, else the problem.
std::string ValidTokenLabel(std::string_view label);

// The starting configuration, without an administration section.
Config Example(const std::string& root, const std::string& accounts_password_hash);
SecurityConfig DefaultSecurity();
LogConfig DefaultLog();
SecurityConfig SecurityOrDefault(const Config& cfg);
LogConfig LogOrDefault(const Config& cfg);

// Checks the record and fills in defaults; the joined problems or ok.
Error Validate(Config* cfg);

}  // namespace tb::config

#endif  // TB_CONFIG_CONFIG_H_
