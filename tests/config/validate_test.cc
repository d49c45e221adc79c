// Checking: one case per message group, the order of messages, and the
// defaults filled in.
#include <gtest/gtest.h>

#include <functional>

#include "config/config.h"

namespace tb::config {
namespace {

constexpr char kHash[] = "$2a$10$N9qo8uLOickgx2ZMRZoMyeIjZAgcfl7p92ldGxad68LJZdL17lhWy";

// A record that passes: the starting configuration with an admin section.
Config Base() {
  Config c = Example("/srv", kHash);
  // A non-empty Dir keeps the data_dir check from depending on $XDG_CONFIG_HOME or $HOME;
  // NoDataFolder clears it to reach that error.
  c.Dir = "/etc/tarnbay";
  c.Admin = AdminConfig{.Bind = "127.0.0.1", .Port = 8480, .PasswordHash = kHash};
  return c;
}

// Builds a List of n copies of one item. The hook case uses 21 identical copies so that the count
// limit and the duplicate-URL check both fire.
template <typename T>
List<T> Many(size_t n, const T& item) {
  return List<T>(std::vector<T>(n, item));
}

// Only the URL is set, so each hook case varies just that field, or the events it adds itself.
HookConfig Hook(const std::string& url) { return HookConfig{.URL = url}; }

CommandConfig Cmd(const std::string& name, const std::string& path) {
  CommandConfig c{.Name = name, .Path = path};
  // One event is needed: a command whose Events list is empty gets "at least one event is needed".
  c.Events = std::vector<std::string>{"upload"};
  return c;
}

// Every field holds an accepted value, with "read" as a valid scope, so a case gets only the
// messages for the fields it changes.
TokenConfig Token(const std::string& id) { return TokenConfig{.ID = id, .Label = "l", .Hash = "h", .Scope = "read"}; }

// An empty home does not always pass. In the "usernames" and "homes" cases, some names with no
// home still get a home message (for "", "..", "a:b", "CON"), so the name itself takes part in the
// home check.
UserConfig User(const std::string& name, const std::string& home = "") {
  UserConfig u{.Username = name, .PasswordHash = kHash, .Home = home};
  u.Permissions = std::vector<std::string>{"read"};
  return u;
}

// Each case edits a fresh Base and compares the whole joined message text, so both the wording and
// the order of messages within a group are pinned.
TEST(ValidateTest, MessagesTable) {
  struct Case {
    std::string name;
    std::function<void(Config&)> edit;
    std::string want;  // the joined messages; "" when the record passes
  } cases[] = {
      {"valid", [](Config&) {}, ""},
      {"root", [](Config& c) { c.Root = ""; }, "root: required"},
      {"no servers", [](Config& c) { c.Servers.clear(); }, "servers: at least one is required"},
      // Servers.
      {"tls mode", [](Config& c) { c.Servers[1].TLSMode = "Explicit"; },
       "servers[1].tls_mode: \"Explicit\" is not \"explicit\" or \"implicit\""},
      {"cert without key on ftps", [](Config& c) { c.Servers[1].CertFile = "c.pem"; },
       "servers[1]: cert_file and key_file must be set together"},
      {"cert without key on sftp passes", [](Config& c) { c.Servers[2].CertFile = "c.pem"; }, ""},
      {"protocol", [](Config& c) { c.Servers[0].Protocol = "HTTP"; },
       "servers[0].protocol: \"http\" is not \"ftp\", \"ftps\" or \"sftp\""},
      {"bind", [](Config& c) { c.Servers[0].Bind = "localhost"; }, "servers[0].bind: \"localhost\" is not an IP address"},
      {"bind with zone", [](Config& c) { c.Servers[0].Bind = "fe80::1%eth0"; },
       "servers[0].bind: \"fe80::1%eth0\" is not an IP address"},
      {"port low", [](Config& c) { c.Servers[0].Port = 0; }, "servers[0].port: 0 is outside 1-65535"},
      {"port high", [](Config& c) { c.Servers[2].Port = 65536; }, "servers[2].port: 65536 is outside 1-65535"},
      {"idle", [](Config& c) { c.Servers[0].IdleTimeoutMinutes = 10081; },
       "servers[0].idle_timeout_minutes: 10081 is outside 0-10080"},
      {"idle negative", [](Config& c) { c.Servers[0].IdleTimeoutMinutes = -1; },
       "servers[0].idle_timeout_minutes: -1 is outside 0-10080"},
      {"public host mapped IPv4 passes", [](Config& c) { c.Servers[0].PublicHost = "::ffff:203.0.113.5"; }, ""},
      {"public host IPv6", [](Config& c) { c.Servers[0].PublicHost = "2001:db8::1"; },
       "servers[0].public_host: \"2001:db8::1\" is not an IPv4 address"},
      {"passive range on sftp", [](Config& c) { c.Servers[2].PassivePorts = "70000-70010"; },
       "servers[2].passive_ports \"70000-70010\": want \"start-end\" within 1-65535"},
      {"same address, empty bind", [](Config& c) {
         c.Servers[0].Port = 21;
         c.Servers[1].Bind = "";
         c.Servers[1].Port = 21;
       },
       "servers[1]: 0.0.0.0:21 is used by another server"},
      {"same address, disabled", [](Config& c) {
         c.Servers[2].Port = 2121;
         c.Servers[2].Disabled = true;
       },
       "servers[2]: 0.0.0.0:2121 is used by another server"},
      // Administration.
      {"admin bind", [](Config& c) { c.Admin->Bind = "localhost"; }, "admin.bind: \"localhost\" is not an IP address"},
      {"admin port", [](Config& c) { c.Admin->Port = -1; }, "admin.port: -1 is outside 1-65535"},
      {"admin hash", [](Config& c) { c.Admin->PasswordHash = ""; }, "admin.password_hash: required"},
      {"admin on a server address", [](Config& c) {
         c.Admin->Bind = "0.0.0.0";
         c.Admin->Port = 2121;
       },
       "admin: 0.0.0.0:2121 is used by a server"},
      {"admin addresses compare as text", [](Config& c) { c.Admin->Port = 2121; }, ""},
      {"admin host names", [](Config& c) {
         // Entries 0 and 1, a dotted name and an IPv6 literal, pass. An empty label, a leading
         // hyphen, a port suffix and a single label of 64 characters are each refused. Every entry
         // gets its own indexed message.
         c.Admin->AllowedHosts =
             std::vector<std::string>{"files.example.com", "::1", "a..b", "-x.org", "host:8480", std::string(64, 'a')};
       },
       "admin.allowed_hosts[2]: \"a..b\" is not a host name or IP address\n"
       "admin.allowed_hosts[3]: \"-x.org\" is not a host name or IP address\n"
       "admin.allowed_hosts[4]: \"host:8480\" is not a host name or IP address\n"
       "admin.allowed_hosts[5]: \"" + std::string(64, 'a') + "\" is not a host name or IP address"},
      // Security.
      {"networks", [](Config& c) {
         // Allow[0] is a valid network and stays silent; each list is indexed on its own, so the
         // deny entry is reported as [0].
         c.Security->Allow = std::vector<std::string>{"10.0.0.0/8", "nope"};
         c.Security->Deny = std::vector<std::string>{"host"};
       },
       "security.allow[1]: \"nope\" is not an IP address or a network like 192.168.1.0/24\n"
       "security.deny[0]: \"host\" is not an IP address or a network like 192.168.1.0/24"},
      {"negative counts", [](Config& c) {
         // Five fields are negative at once and each gets its own message, in the fixed order
         // shown in the expected text.
         c.Security->MaxConnections = -1;
         c.Security->MaxConnectionsPerIP = -1;
         c.Security->MaxLoginFailures = -1;
         c.Security->BanMinutes = -1;
         c.Security->MaxUploadMB = -1;
       },
       "security.max_connections: must not be negative\nsecurity.max_connections_per_ip: must not be negative\n"
       "security.max_login_failures: must not be negative\nsecurity.ban_minutes: must not be negative\n"
       "security.max_upload_mb: must not be negative"},
      {"ban minutes needed", [](Config& c) { c.Security->BanMinutes = 0; },
       "security.ban_minutes: required when max_login_failures is set"},
      {"no bans, no ban minutes", [](Config& c) {
         // Ban minutes may be zero only while max_login_failures is also zero; the previous case
         // keeps failures set and is refused.
         c.Security->BanMinutes = 0;
         c.Security->MaxLoginFailures = 0;
       },
       ""},
      {"upload limit", [](Config& c) { c.Security->MaxUploadMB = (int64_t{1} << 40) + 1; },
       "security.max_upload_mb: too large"},
      {"upload limit at most", [](Config& c) { c.Security->MaxUploadMB = int64_t{1} << 40; }, ""},
      {"connection budgets", [](Config& c) {
         // Three different checks: a negative grace, a per-IP count of 1000001 (above the limit)
         // and a negative per-minute rate.
         c.Security->LoginGraceSeconds = -1;
         c.Security->MaxUnauthenticatedPerIP = 1000001;
         c.Security->MaxConnectionsPerIPPerMinute = -5;
       },
       "security.login_grace_seconds: must not be negative\nsecurity.max_unauthenticated_per_ip: too large\n"
       "security.max_connections_per_ip_per_minute: must not be negative"},
      {"connection budgets at most", [](Config& c) {
         // Upper bounds that still pass: a grace of 3600 seconds, and a per-minute rate of
         // 1000000. Zero unauthenticated connections per IP is accepted too.
         c.Security->LoginGraceSeconds = 3600;
         c.Security->MaxUnauthenticatedPerIP = 0;
         c.Security->MaxConnectionsPerIPPerMinute = 1000000;
       },
       ""},
      {"login grace too long", [](Config& c) { c.Security->LoginGraceSeconds = 3601; },
       "security.login_grace_seconds: too large"},
      {"escalation negative", [](Config& c) { c.Security->BanEscalation = {-1, -1, -1}; },
       "security.ban_escalation.ban_multiplier: must not be negative\n"
       "security.ban_escalation.ban_max_minutes: must not be negative\n"
       "security.ban_escalation.ban_memory_hours: must not be negative"},
      {"escalation too large", [](Config& c) { c.Security->BanEscalation = {1001, 1048577, 87601}; },
       "security.ban_escalation.ban_multiplier: too large\nsecurity.ban_escalation.ban_max_minutes: too large\n"
       "security.ban_escalation.ban_memory_hours: too large"},
      {"escalation below ban minutes", [](Config& c) { c.Security->BanEscalation = {2, 10, 0}; },
       "security.ban_escalation.ban_max_minutes: must not be below ban_minutes\n"
       "security.ban_escalation.ban_memory_hours: required when ban_multiplier is above 1"},
      {"escalation without maximum", [](Config& c) { c.Security->BanEscalation = {2, 0, 24}; },
       "security.ban_escalation.ban_max_minutes: required when ban_multiplier is above 1"},
      {"escalation off", [](Config& c) { c.Security->BanEscalation = {1, 0, 0}; }, ""},
      {"escalation on", [](Config& c) { c.Security->BanEscalation = {2, 600, 24}; }, ""},
      // Log.
      {"log negative", [](Config& c) { c.Log = LogConfig{.RetentionDays = -1, .MaxMB = -1}; },
       "log.retention_days: must not be negative\nlog.max_mb: must not be negative"},
      {"log too large", [](Config& c) { c.Log = LogConfig{.RetentionDays = 36501, .MaxMB = (int64_t{1} << 40) + 1}; },
       "log.retention_days: too large; use 0 to keep events whatever their age\n"
       "log.max_mb: too large; use 0 for no limit"},
      // Webhooks.
      {"hook urls", [](Config& c) {
         // Expected results: [0] passes with an upper-case scheme, and [9] passes with a bracketed
         // IPv6 host and port. [3] repeats [0] character for character and is flagged as a
         // duplicate. [8] has no scheme at all. Each bad URL gets exactly one message.
         c.Hooks = std::vector<HookConfig>{Hook("HTTPS://host/x"), Hook("ftp://host/x"), Hook("http://:8080/x"),
                                           Hook("HTTPS://host/x"), Hook("http://[::1/x"), Hook("http://h:port/"),
                                           Hook("http://h/%zz"), Hook("http://h/\n"), Hook("host/x"),
                                           Hook("http://[::1]:80/")};
       },
       "hooks[1].url: \"ftp://host/x\" must start with http:// or https://\n"
       "hooks[2].url: \"http://:8080/x\" has no host\n"
       "hooks[3].url: \"HTTPS://host/x\" is used by another webhook\n"
       "hooks[4].url: \"http://[::1/x\" is not a valid address\n"
       "hooks[5].url: \"http://h:port/\" is not a valid address\n"
       "hooks[6].url: \"http://h/%zz\" is not a valid address\n"
       "hooks[7].url: \"http://h/\\n\" is not a valid address\n"
       "hooks[8].url: \"host/x\" must start with http:// or https://"},
      {"hook events", [](Config& c) {
         // The blank entry " \t" counts as empty just like "", while "upload" at index 0 passes.
         HookConfig h = Hook("http://h/");
         h.Events = std::vector<std::string>{"upload", " \t", ""};
         c.Hooks = std::vector<HookConfig>{h};
       },
       "hooks[0].events[1]: must not be empty\nhooks[0].events[2]: must not be empty"},
      {"too many hooks, each still checked", [](Config& c) {
         // The count message comes first, and every hook is still checked. Hooks 1 to 19 duplicate
         // hook 0. Hook 20 gets only its scheme message, because its changed URL no longer matches
         // the others.
         c.Hooks = Many(21, Hook("http://h/"));
         c.Hooks[20].URL = "ftp://h/";
       },
       [] {
         // Builds the expected text: the limit line, 19 duplicate lines for indexes 1 to 19, then
         // the scheme line for index 20.
         std::string w = "hooks: at most 20 are allowed";
         for (int i = 1; i < 20; ++i) w += "\nhooks[" + std::to_string(i) + "].url: \"http://h/\" is used by another webhook";
         return w + "\nhooks[20].url: \"ftp://h/\" must start with http:// or https://";
       }()},
      // Event commands.
      {"command names and paths", [](Config& c) {
         // Expected results: "/bin/a", a drive path "C:\bin\c.exe" and a UNC path pass. A relative
         // backslash path and the drive-relative "C:x" are refused. The 7-byte path carries an
         // embedded NUL. The repeated name "a" is flagged on the later command, which also has an
         // empty path.
         c.Commands = std::vector<CommandConfig>{Cmd("a", "/bin/a"), Cmd(" ", "scripts\\run.cmd"), Cmd("a", ""),
                                                 Cmd("b", std::string("/bin/\0x", 7)), Cmd("c", "C:\\bin\\c.exe"),
                                                 Cmd("d", "\\\\server\\share\\d.cmd"), Cmd("e", "C:x")};
       },
       "commands[1].name: must not be empty\n"
       "commands[1].path: \"scripts\\\\run.cmd\" must be an absolute path\n"
       "commands[2].name: \"a\" is used by another command\n"
       "commands[2].path: must not be empty\n"
       "commands[3].path: must not contain a NUL character\n"
       "commands[6].path: \"C:x\" must be an absolute path"},
      {"command events, args and time", [](Config& c) {
         CommandConfig a = Cmd("a", "/bin/a");
         a.Events = List<std::string>();
         // Thirty-three args go one past the limit of 32. Args[5] is two bytes, "a" plus a NUL, so
         // the NUL check sees it although the literal alone would stop at the NUL.
         a.Args = List<std::string>(std::vector<std::string>(33, "x"));
         a.Args[5] = std::string("a\0", 2);
         // A timeout of 301 is refused and -1 is refused too: the accepted range is 0 to 300.
         a.TimeoutSeconds = 301;
         CommandConfig b = Cmd("b", "/bin/b");
         // Cmd already gave "upload" at index 0, so the appended empty event is reported as
         // events[1].
         b.Events.push_back("");
         b.TimeoutSeconds = -1;
         c.Commands = std::vector<CommandConfig>{a, b};
       },
       "commands[0].events: at least one event is needed\ncommands[0].args: at most 32 are allowed\n"
       "commands[0].args[5]: must not contain a NUL character\ncommands[0].timeout_seconds: must be between 0 and 300\n"
       "commands[1].events[1]: must not be empty\ncommands[1].timeout_seconds: must be between 0 and 300"},
      {"too many commands", [](Config& c) {
         c.Commands = List<CommandConfig>();
         // Twenty-one valid commands with distinct names, so the only message is the count limit.
         for (int i = 0; i < 21; ++i) c.Commands.push_back(Cmd("c" + std::to_string(i), "/bin/x"));
       },
       "commands: at most 20 are allowed"},
      // API tokens.
      {"tokens", [](Config& c) {
         // The empty token gets "required" for both its id and its hash. Its scope "Full" is
         // refused because the scope check is case-sensitive.
         TokenConfig empty = Token("");
         empty.Hash = "";
         empty.Scope = "Full";
         TokenConfig long_label = Token("a");
         long_label.Label = std::string(65, 'x');
         // Token [2] repeats the id "a" of [0] and is flagged. Token [3] repeats the empty id of
         // [1], yet gets only "required", not a duplicate message.
         c.Tokens = std::vector<TokenConfig>{long_label, empty, Token("a"), Token("")};
       },
       "api_tokens[0].label: the label must be at most 64 characters\n"
       "api_tokens[1].id: required\napi_tokens[1].hash: required\n"
       "api_tokens[1].scope: \"Full\" is not \"read\" or \"full\"\n"
       "api_tokens[2].id: \"a\" is used by another token\n"
       "api_tokens[3].id: required"},
      {"too many tokens", [](Config& c) {
         c.Tokens = List<TokenConfig>();
         // Twenty-one tokens with distinct ids produce only the count message.
         for (int i = 0; i < 21; ++i) c.Tokens.push_back(Token("t" + std::to_string(i)));
       },
       "api_tokens: at most 20 are allowed"},
      // Accounts.
      {"usernames", [](Config& c) {
         // "Bob" and the first "bob" both pass, so names compare case-sensitively. The second
         // "bob" is flagged as defined twice. The second "a:b" gets only the bad-name message, not
         // a duplicate one. The NUL in [7] is shown as \x00 in the message.
         c.Users = std::vector<UserConfig>{User("Bob"), User("bob"), User("bob"), User(""), User("a:b"), User(".."),
                                           User("a/b"), User(std::string("a\0b", 3)), User("a:b")};
       },
       "users[2].username: \"bob\" is defined twice\n"
       "users[3].username: required\n"
       "users[3].home: \"\" must be a folder below root\n"
       "users[4].username: \"a:b\" must not be \".\" or \"..\" or contain ':' or '/'\n"
       "users[4].home: \"\" must be a folder below root\n"
       "users[5].username: \"..\" must not be \".\" or \"..\" or contain ':' or '/'\n"
       "users[5].home: \"\" must be a folder below root\n"
       "users[6].username: \"a/b\" must not be \".\" or \"..\" or contain ':' or '/'\n"
       "users[7].username: \"a\\x00b\" must not be \".\" or \"..\" or contain ':' or '/'\n"
       "users[8].username: \"a:b\" must not be \".\" or \"..\" or contain ':' or '/'\n"
       "users[8].home: \"\" must be a folder below root"},
      {"passwords", [](Config& c) {
         // Both a password and a hash are refused, and so are neither. A plain password alone, on
         // "c", passes.
         UserConfig both = User("a");
         both.Password = "pw";
         UserConfig neither = User("b");
         neither.PasswordHash = "";
         UserConfig plain = User("c");
         plain.PasswordHash = "";
         plain.Password = "pw";
         c.Users = std::vector<UserConfig>{both, neither, plain};
       },
       "users[0]: set exactly one of password and password_hash\n"
       "users[1]: set exactly one of password and password_hash"},
      {"homes", [](Config& c) {
         // Accepted entries are ".", "sub/dir", "con0" and "a\..\b", which stays below root.
         // Refused are parent escapes, drive and absolute paths, and reserved device names in any
         // case, even with an extension or a trailing space. The names "CON" and "x\..\..\y",
         // given with no home, are refused too.
         c.Users = std::vector<UserConfig>{
             User("a", "../x"), User("b", "C:\\x"), User("c", "NUL"), User("d", "sub/com1.txt"), User("e", "/abs"),
             User("f", "\\abs"), User("g", "."), User("h", "sub/dir"), User("CON"), User("i", "a/../.."),
             User("j", "x/Lpt9 .log/y"), User("k", "con0"), User("l", "a\\..\\b"), User("m", "conin$"),
             User("x\\..\\..\\y"), User("o", "COM\xc2\xb9")};
       },
       "users[0].home: \"../x\" must be a folder below root\n"
       "users[1].home: \"C:\\\\x\" must be a folder below root\n"
       "users[2].home: \"NUL\" must be a folder below root\n"
       "users[3].home: \"sub/com1.txt\" must be a folder below root\n"
       "users[4].home: \"/abs\" must be a folder below root\n"
       "users[5].home: \"\\\\abs\" must be a folder below root\n"
       "users[8].home: \"\" must be a folder below root\n"
       "users[9].home: \"a/../..\" must be a folder below root\n"
       "users[10].home: \"x/Lpt9 .log/y\" must be a folder below root\n"
       "users[13].home: \"conin$\" must be a folder below root\n"
       "users[14].home: \"\" must be a folder below root\n"
       "users[15].home: \"COM\xc2\xb9\" must be a folder below root"},
      {"permissions", [](Config& c) {
         // Permission values are case-sensitive. Each bad value gets a message without an index,
         // while "write" at position 1 passes.
         c.Users[0].Permissions = std::vector<std::string>{"Read", "write", "exec"};
       },
       "users[0].permissions: \"Read\" is not \"read\", \"write\", \"delete\" or \"list\"\n"
       "users[0].permissions: \"exec\" is not \"read\", \"write\", \"delete\" or \"list\""},
  };
  // Each case starts from a new Base, so no edit leaks into the next case, and SCOPED_TRACE names
  // the case on failure.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = Base();
    c.edit(cfg);
    const Error e = Validate(&cfg);
    EXPECT_EQ(e.message(), c.want);
    // A passing case returns an Error with an empty message; the error kind is only checked for
    // failing ones.
    if (!c.want.empty()) {
      EXPECT_TRUE(e.Is(ErrorKind::kInvalidConfig));
    }
  }
}

// Public key lines (from ssh-keygen) and lines derived from them.
constexpr char kEd25519[] = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIEcV4ijYLxF28GndVqnmtBiHUQFTy8zXWZUtOYEL58K5";
constexpr char kEcdsa256[] =
    "ecdsa-sha2-nistp256 AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBGeA/LQeUENJ0h4zvSkO3/"
    "d4aDWWMQ2RSaC7p0bUzcOA5I8MABm+ceGQ1MTwWm5rvLAHwISK2TTkegZXK2y9HUU=";
constexpr char kEcdsa384[] =
    "ecdsa-sha2-nistp384 AAAAE2VjZHNhLXNoYTItbmlzdHAzODQAAAAIbmlzdHAzODQAAABhBCZpzJLpSCiFRKuHocVe8fOy/"
    "NEGAN7DCUq+CToTKDXUewNgLSRTDcZOr42qbK4Ajsxp0XA/uO/Y6Q1l7THpX1GX+1AyGJhhEnwySKc/y2dMmhJU9pU+BJzQIZIg+1WEsw==";
constexpr char kEcdsa521[] =
    "ecdsa-sha2-nistp521 AAAAE2VjZHNhLXNoYTItbmlzdHA1MjEAAAAIbmlzdHA1MjEAAACFBAHZ5HhTk3/hvYERn0Rs+xLZ5spOj8zvpqCNL3xfyYxU"
    "wQm6s0jMrOFS+fmWU2PzCGLU8YaUjCYB/cYlbjbPA8a54AHgwPuRV+vtCkiagaC6vSlBV/xPSnFlPGjBrv8CdEf6qYOBfycVcfUxKQjOry7z5Mswk/"
    "LgIGGflHU14lmPZmj28Q==";
// Used twice: as an accepted line with leading and trailing blanks, and, through Data, as a body
// behind the wrong type name.
constexpr char kRsa2048[] =
    "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAABAQCfWwUGTWiWRPph4r+0d/8My4+u1MPWQzv7WJD9wRpdEs9em2AkOrHqrjuomdfHyUeeju7zXgve9u3C7"
    "IYXyZOym2wiV/5cxOH9MQAECxCkkT/2zC5GCRD4fi+2kHGuuWfxhXasj4F9440KHaN1KslPK87xkCtZefDm9KFwJ3CmQJfKyFlmRjZwM4993lcsxK5EOp"
    "gVsfHZ7ECrF6/6aSel7wuLBj9+jiIu9LvaSXBLhHdaoIagj9JtnIcop0LXmMnHIvlityORXtLhzEEBYkJgNZtVQlq2V7Ot5lyA3GYp5IEBxkWR64bRUXY"
    "LSGuCRO6ZC0nxfd4KWg91aR7e5l9L";
// The case expects this key to be refused for having 1024 bits, below the 2048 needed.
constexpr char kRsa1024[] =
    "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAAAgQCiW8avHoZrwQjT0zzmezat2/EAz4hs04ypd0+06ZGe/+eTCBelCTigeElnJMbNH64My9zC+rFRFOt6"
    "HEJiB5T7bdjl0JIzRTubdn8JmkDnjGZUiagcElO+1JSuaeG72wmEE9weTc0L8q5F8ulT5Td9qJZtJt4X3EQlKWkEaRwlgw==";
// The P-256 key with the last bit of its point flipped: off the curve.
constexpr char kEcdsaOffCurve[] =
    "ecdsa-sha2-nistp256 AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBGeA/LQeUENJ0h4zvSkO3/"
    "d4aDWWMQ2RSaC7p0bUzcOA5I8MABm+ceGQ1MTwWm5rvLAHwISK2TTkegZXK2y9HUQ=";
// Declared P-256, naming P-384 inside with the P-384 point.
constexpr char kEcdsaOtherCurve[] =
    "ecdsa-sha2-nistp256 AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAzODQAAABhBCZpzJLpSCiFRKuHocVe8fOy/"
    "NEGAN7DCUq+CToTKDXUewNgLSRTDcZOr42qbK4Ajsxp0XA/uO/Y6Q1l7THpX1GX+1AyGJhhEnwySKc/y2dMmhJU9pU+BJzQIZIg+1WEsw==";
// The "short Ed25519" case expects this line reported as damaged rather than as bad base64.
constexpr char kEd25519Short[] = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAH0cV4ijYLxF28GndVqnmtBiHUQFTy8zXWZUtOYEL58I=";
// This is kEd25519 with extra base64 text appended; the extra bytes after the key make it
// "damaged".
constexpr char kEd25519Trailing[] = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIEcV4ijYLxF28GndVqnmtBiHUQFTy8zXWZUtOYEL58K5AA==";

// Returns the text after the first space, i.e. the base64 body. With no space, find gives npos,
// which wraps to 0 when one is added, so the whole line comes back.
std::string Data(const char* line) {
  std::string s(line);
  return s.substr(s.find(' ') + 1);
}

TEST(ValidateTest, PublicKeys) {
  // Appended to every unknown or refused key type message, listing the accepted types.
  const std::string use = "; use ssh-ed25519, ecdsa-sha2-nistp256, ecdsa-sha2-nistp384, ecdsa-sha2-nistp521 or ssh-rsa";
  struct Case {
    std::string name;
    std::vector<std::string> lines;  // of users[0], "admin"
    std::string want;                // the problems after the prefix of the line named in it; "" passes
  } cases[] = {
      {"every accepted type, with and without comments and blanks",
       {kEd25519, std::string(kEcdsa256) + " laptop", kEcdsa384, kEcdsa521,
        std::string("  ") + kRsa2048 + "  me@host with blanks \r"},
       ""},
      {"options", {std::string("from=\"10.0.0.0/8\" ") + kEd25519},
       "[0]: account \"admin\", line 1: options before the key type are not accepted (from=...); write the line without them"},
      {"option word on the second line", {kEd25519, std::string("no-pty ") + kRsa2048},
       "[1]: account \"admin\", line 2: options before the key type are not accepted (no-pty); write the line without them"},
      {"options and no key type", {"restrict AAAAC3NzaC1lZDI1NTE5"},
       "[0]: account \"admin\", line 1: options before the key type are not accepted, and no key type follows them"},
      {"unknown type", {"ssh-foo AAAA"}, "[0]: account \"admin\", line 1: unknown key type \"ssh-foo\"" + use},
      {"DSA", {"ssh-dss AAAAB3NzaC1kc3MAAACBAONJ6ffW"}, "[0]: account \"admin\", line 1: key type \"ssh-dss\" is not accepted" + use},
      {"signature name as type", {"rsa-sha2-256 " + Data(kRsa2048)},
       "[0]: account \"admin\", line 1: key type \"rsa-sha2-256\" is not accepted (an RSA key is written \"ssh-rsa\")" + use},
      {"no key data", {"ssh-ed25519"}, "[0]: account \"admin\", line 1: the key data is missing after \"ssh-ed25519\""},
      {"bad base64", {"ssh-ed25519 AAAA!!!!"}, "[0]: account \"admin\", line 1: the key data is not valid base64"},
      {"cut base64", {"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIEcV4ijYLxF28GndVqnmtBiHUQFTy8zXWZUtOYEL58K"},
       "[0]: account \"admin\", line 1: the key data is not valid base64"},
      {"body of another type", {"ssh-rsa " + Data(kEd25519)},
       "[0]: account \"admin\", line 1: the key data is a \"ssh-ed25519\" key, not \"ssh-rsa\""},
      {"short RSA", {kRsa1024}, "[0]: account \"admin\", line 1: the RSA key has 1024 bits; at least 2048 are needed"},
      {"short Ed25519", {kEd25519Short}, "[0]: account \"admin\", line 1: the key data is damaged"},
      {"bytes after the key", {kEd25519Trailing}, "[0]: account \"admin\", line 1: the key data is damaged"},
      {"point off the curve", {kEcdsaOffCurve},
       "[0]: account \"admin\", line 1: the key data is damaged: its point is not on the curve"},
      {"another curve inside", {kEcdsaOtherCurve},
       "[0]: account \"admin\", line 1: the key data names the curve \"nistp384\", not \"nistp256\""},
      {"the same key twice, other comment", {kEcdsa521, kEd25519, std::string(kEd25519) + " again"},
       "[2]: account \"admin\", line 3: the same key as line 2"},
      {"two lines in one", {std::string(kEd25519) + "\n" + kEcdsa256},
       "[0]: account \"admin\", line 1: one key per line: the text holds a line break or a NUL character"},
      {"empty line", {""}, "[0]: account \"admin\", line 1: the line is empty"},
      {"too long", {"ssh-rsa " + std::string(9000, 'A')}, "[0]: account \"admin\", line 1: the line is longer than 8192 bytes"},
  };
  // Each case replaces users[0]'s keys on a fresh Base. A non-empty want is expected after the
  // prefix "users[0].public_keys", whose [i] is 0-based while "line N" is 1-based.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = Base();
    cfg.Users[0].PublicKeys = c.lines;
    const Error e = Validate(&cfg);
    EXPECT_EQ(e.message(), c.want.empty() ? "" : "users[0].public_keys" + c.want);
  }
}

// Keys stand in for a password: with the hash cleared and one key set, the account passes.
TEST(ValidateTest, AccountWithKeysNeedsNoPassword) {
  Config cfg = Base();
  cfg.Users[0].PasswordHash.clear();
  cfg.Users[0].PublicKeys = std::vector<std::string>{kEd25519};
  EXPECT_TRUE(Validate(&cfg).ok());
  // Both a password and a hash stay refused; no password and no key too.
  cfg.Users[0].PasswordHash = kHash;
  cfg.Users[0].Password = "pw";
  // Users[1] has neither a password nor keys, so it is refused the same way as users[0], which has
  // both a password and a hash.
  cfg.Users[1].PasswordHash.clear();
  EXPECT_EQ(Validate(&cfg).message(),
            "users[0]: set exactly one of password and password_hash\n"
            "users[1]: set exactly one of password and password_hash");
  cfg = Base();
  // Taking 101 copies of one key goes past the limit of 100. rfind at position 0 checks only the
  // start of the message, because duplicate-key messages follow it.
  cfg.Users[0].PublicKeys = List<std::string>(std::vector<std::string>(101, kEd25519));
  EXPECT_EQ(Validate(&cfg).message().rfind("users[0].public_keys: at most 100 are allowed\n", 0), 0u);
}

// A default Config fails only on root, servers and the admin hash. The admin section gets its bind
// filled in, so the missing bind draws no message.
TEST(ValidateTest, OrderOfMessages) {
  // Without root and servers, and an admin section without a hash.
  Config a;
  a.Dir = "/etc";
  a.Admin = AdminConfig{.Port = 8480};
  EXPECT_EQ(Validate(&a).message(), "root: required\nservers: at least one is required\nadmin.password_hash: required");

  // Every section at fault at once, in the order the checks run.
  Config b = Base();
  b.Root = "";
  b.Servers[0].Port = 0;
  b.Admin->PasswordHash = "";
  b.Security->MaxConnections = -1;
  b.Log->MaxMB = -1;
  b.Hooks = std::vector<HookConfig>{Hook("ftp://h/")};
  b.Commands = std::vector<CommandConfig>{Cmd("", "/x")};
  b.Tokens = std::vector<TokenConfig>{Token("")};
  b.Users[0].Permissions.push_back("x");
  EXPECT_EQ(Validate(&b).message(),
            "root: required\n"
            "servers[0].port: 0 is outside 1-65535\n"
            "admin.password_hash: required\n"
            "security.max_connections: must not be negative\n"
            "log.max_mb: must not be negative\n"
            "hooks[0].url: \"ftp://h/\" must start with http:// or https://\n"
            "commands[0].name: must not be empty\n"
            "api_tokens[0].id: required\n"
            "users[0].permissions: \"x\" is not \"read\", \"write\", \"delete\" or \"list\"");
}

TEST(ValidateTest, NoDataFolder) {
  const char* xdg = getenv("XDG_CONFIG_HOME");
  const char* home = getenv("HOME");
  // getenv pointers may be invalidated by unsetenv or setenv, so the values are copied into
  // strings first.
  const std::string saved_xdg = xdg ? xdg : "", saved_home = home ? home : "";
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("HOME");
  Config c = Base();
  c.Dir = "";
  // With Dir cleared and neither variable set, no default data folder can be derived; an explicit
  // DataDir on the next call makes the record pass.
  const std::string got = Validate(&c).message();
  c.DataDir = "/data";
  const bool with_dir_ok = Validate(&c).ok();
  // Only variables that were set before are restored, so an unset one stays unset. Results are
  // captured first so the checks run with the environment back.
  if (xdg) setenv("XDG_CONFIG_HOME", saved_xdg.c_str(), 1);
  if (home) setenv("HOME", saved_home.c_str(), 1);
  EXPECT_EQ(got, "data_dir: not set and no default available: neither $XDG_CONFIG_HOME nor $HOME are defined");
  EXPECT_TRUE(with_dir_ok);
}

// Validate rewrites the record while it reports errors: the only message is root, yet defaults and
// lower-case forms are written back.
TEST(ValidateTest, FillsDefaultsEvenWhenFailing) {
  Config c = Base();
  c.Root = "";
  c.Servers[0].Protocol = "FTPS";
  c.Servers[0].TLSMode = "";
  c.Servers[0].Bind = "";
  c.Servers[2].Protocol = "SFTP";
  c.Admin->Bind = "";
  EXPECT_EQ(Validate(&c).message(), "root: required");
  EXPECT_EQ(c.Servers[0].Protocol, "ftps");
  // An ftps server with no TLS mode gets "explicit", while the sftp server's mode stays empty.
  EXPECT_EQ(c.Servers[0].TLSMode, "explicit");
  EXPECT_EQ(c.Servers[0].Bind, "0.0.0.0");
  EXPECT_EQ(c.Servers[2].Protocol, "sftp");
  EXPECT_EQ(c.Servers[2].TLSMode, "");
  EXPECT_EQ(c.Admin->Bind, "127.0.0.1");
}

}  // namespace
}  // namespace tb::config
