// The configuration file: reading rules, the written form, atomic saving
// and the deep copy.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "config/config.h"
#include "log/encode.h"

namespace tb::config {
namespace {

// Used as the administration password hash; the written form must hold it unchanged.
constexpr char kHash[] = "$2a$10$N9qo8uLOickgx2ZMRZoMyeIjZAgcfl7p92ldGxad68LJZdL17lhWy";

// extra goes before the closing brace and must begin with a comma.
std::string MinimalJson(const std::string& extra = "") {
  return R"({"root": "/srv", "servers": [{"protocol": "ftp", "port": 21}])" + extra + "}";
}

TEST(DecodeTest, AcceptedForms) {
  struct Case {
    std::string name, json;
    // Runs on the decoded configuration and holds the case's checks.
    void (*check)(const Config&);
  } cases[] = {
      {"capital keys", R"({"ROOT": "/a", "Servers": [{"PROTOCOL": "ftp", "Port": 21}]})",
       [](const Config& c) {
         // Keys match regardless of letter case.
         EXPECT_EQ(c.Root, "/a");
         ASSERT_EQ(c.Servers.size(), 1u);
         EXPECT_EQ(c.Servers[0].Port, 21);
       }},
      {"exact match preferred", R"({"root": "/exact", "ROOT": "/folded", "Root": "/other"})",
       [](const Config& c) { EXPECT_EQ(c.Root, "/exact"); }},
      {"folded match alone", R"({"rOOt": "/folded"})", [](const Config& c) { EXPECT_EQ(c.Root, "/folded"); }},
      {"only the first value", MinimalJson() + R"( {"root": "/second"} garbage {)",
       [](const Config& c) { EXPECT_EQ(c.Root, "/srv"); }},
      {"users null", R"({"users": null})", [](const Config& c) { EXPECT_TRUE(c.Users.IsNull()); }},
      {"users empty list", R"({"users": []})",
       [](const Config& c) {
         EXPECT_TRUE(c.Users.empty());
         EXPECT_FALSE(c.Users.IsNull());
       }},
      {"absent sections", R"({"root": "/a"})",
       [](const Config& c) {
         EXPECT_FALSE(c.Admin.has_value());
         EXPECT_FALSE(c.Security.has_value());
         EXPECT_TRUE(c.Users.IsNull());
       }},
      {"null values are empty values", R"({"root": null, "admin": null, "servers": [{"port": null}]})",
       [](const Config& c) {
         EXPECT_EQ(c.Root, "");
         EXPECT_FALSE(c.Admin.has_value());
         EXPECT_EQ(c.Servers[0].Port, 0);
       }},
      {"NUL in a string", R"({"root": "a\u0000b"})",
       [](const Config& c) { EXPECT_EQ(c.Root, std::string("a\0b", 3)); }},
      {"largest integer", R"({"security": {"max_upload_mb": 9223372036854775807}})",
       [](const Config& c) { EXPECT_EQ(c.Security->MaxUploadMB, INT64_MAX); }},
      {"negative integer", R"({"log": {"max_mb": -5}})", [](const Config& c) { EXPECT_EQ(c.Log->MaxMB, -5); }},
      {"has_secret from a file is ignored", R"({"hooks": [{"url": "http://h/", "has_secret": true}]})",
       [](const Config& c) { EXPECT_FALSE(c.Hooks[0].HasSecret); }},
      {"times keep fraction and offset",
       R"({"api_tokens": [{"id": "a", "created": "2024-05-01T10:00:00.123+02:00", "last_used": null}]})",
       [](const Config& c) {
         // The +02:00 offset is kept as 7200 seconds, so the time can be written back as it was
         // read.
         EXPECT_EQ(c.Tokens[0].Created.offset, 7200);
         EXPECT_FALSE(c.Tokens[0].LastUsed.has_value());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = Decode(c.json);
    ASSERT_TRUE(cfg.ok()) << cfg.error().message();
    // Every accepted form must decode without error before its check runs.
    c.check(*cfg);
  }
}

TEST(DecodeTest, RefusedForms) {
  struct Case {
    std::string name, json, want;  // want: the exact message, or "" for any
  } cases[] = {
      {"unknown key", R"({"root": "/a", "colour": 1})", "unknown key \"colour\""},
      {"unknown nested key", R"({"servers": [{"protocol": "ftp", "prot": 1}]})", "servers[0]: unknown key \"prot\""},
      {"string for number", R"({"servers": [{"port": "21"}]})", "servers[0].port: want an integer, not a string"},
      {"number for string", R"({"root": 5})", "root: want a string, not a number"},
      {"fraction for integer", R"({"servers": [{"port": 21.5}]})", "servers[0].port: 21.5 is not an integer"},
      {"exponent for integer", R"({"servers": [{"port": 1e3}]})", ""},
      {"integer too large", R"({"log": {"max_mb": 9223372036854775808}})",
       "log.max_mb: 9223372036854775808 is out of range"},
      {"integer far too large", R"({"log": {"max_mb": 123456789012345678901234567890}})", ""},
      {"number overflow", R"({"log": {"max_mb": 1e999}})", ""},
      {"string for switch", R"({"log": {"save": "yes"}})", "log.save: want true or false, not a string"},
      {"object for list", R"({"users": {}})", "users: want a list, not an object"},
      {"number in string list", R"({"users": [{"permissions": ["read", 1]}]})",
       "users[0].permissions[1]: want a string, not a number"},
      {"array at top", "[]", "configuration: want an object, not an array"},
      {"bad time", R"({"api_tokens": [{"created": "yesterday"}]})", ""},
      {"time out of range", R"({"api_tokens": [{"created": "0001-01-01T00:00:00Z"}]})", ""},
      {"empty text", "", ""},
      {"unfinished object", R"({"root": "/a")", ""},
      {"invalid UTF-8", "{\"root\": \"\xff\xfe\"}", ""},
      {"raw control character", "{\"root\": \"a\x01\"}", ""},
      {"raw NUL", std::string("{\"root\"\0: 1}", 12), ""},
      {"deep nesting", std::string(100000, '[') + std::string(100000, ']'), "JSON nested deeper than 64 levels"},
      {"deep nesting inside a key", "{\"root\": " + std::string(5000, '{'), "JSON nested deeper than 64 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = Decode(c.json);
    ASSERT_FALSE(cfg.ok());
    // Every refusal, whatever its cause, is of the invalid-configuration kind and has a message.
    EXPECT_TRUE(cfg.error().Is(ErrorKind::kInvalidConfig));
    EXPECT_FALSE(cfg.error().message().empty());
    if (!c.want.empty()) {
      EXPECT_EQ(cfg.error().message(), c.want);
    }
  }
}

TEST(DecodeTest, HasSecretReadForTheView) {
  // Only in the view is has_secret read from the text and written back; the plain Encode never
  // writes it.
  auto cfg = Decode(R"({"hooks": [{"url": "http://h/", "has_secret": true}]})", /*view=*/true);
  ASSERT_TRUE(cfg.ok());
  EXPECT_TRUE(cfg->Hooks[0].HasSecret);
  EXPECT_NE(Encode(*cfg, /*view=*/true).find("\"has_secret\": true"), std::string::npos);
  EXPECT_EQ(Encode(*cfg).find("has_secret"), std::string::npos);
}

TEST(DecodeTest, PublicKeysAndTheViewsFingerprints) {
  const std::string json = R"({"users": [{"username": "a", "public_keys": ["ssh-ed25519 AAAA x"],
    "public_key_fingerprints": [{"type": "ssh-ed25519", "fingerprint": "SHA256:sent", "comment": "x"}]}]})";
  for (bool view : {false, true}) {
    // In both modes public keys are read, and fingerprints sent in the text are dropped.
    auto cfg = Decode(json, view);
    ASSERT_TRUE(cfg.ok()) << cfg.error().message();
    EXPECT_EQ(cfg->Users[0].PublicKeys, (std::vector<std::string>{"ssh-ed25519 AAAA x"}));
    // What a client sends as fingerprints is never taken.
    EXPECT_TRUE(cfg->Users[0].KeyFingerprints.empty());
  }
  // A fingerprint list of the wrong type is still a type error.
  EXPECT_FALSE(Decode(R"({"users": [{"public_key_fingerprints": "x"}]})").ok());
  // Written only when set; the fingerprints only in the view.
  UserConfig u{.Username = "a"};
  u.KeyFingerprints = {KeyFingerprint{.Type = "ssh-ed25519", .Fingerprint = "SHA256:abc", .Comment = "c"}};
  Config c;
  c.Users = std::vector<UserConfig>{u};
  // A user with fingerprints but no public keys writes neither key.
  EXPECT_EQ(Encode(c).find("public_key"), std::string::npos);
  c.Users[0].PublicKeys = std::vector<std::string>{"ssh-ed25519 AAAA c"};
  // The list is indented with two spaces per level, placing its items eight spaces deep.
  EXPECT_NE(Encode(c).find("\"public_keys\": [\n        \"ssh-ed25519 AAAA c\"\n      ]"), std::string::npos) << Encode(c);
  // Fingerprints are written only by the view form.
  EXPECT_EQ(Encode(c).find("fingerprint"), std::string::npos);
  EXPECT_NE(Encode(c, /*view=*/true).find(R"("fingerprint": "SHA256:abc")"), std::string::npos);
}

// A record with every key set, in the written form.
Config FullRecord() {
  Config c;
  // <, > and & are in the root so the written form must show their HTML escapes.
  c.Root = "/srv/<files>&";
  c.DataDir = "/var/lib/tarnbay";
  c.Servers = std::vector<ServerConfig>{{.Protocol = "ftps",
                                         .Bind = "::",
                                         .Port = 990,
                                         .Disabled = true,
                                         .IdleTimeoutMinutes = 5,
                                         .PassivePorts = "5000-5010",
                                         .PublicHost = "203.0.113.5",
                                         .TLSMode = "implicit",
                                         .CertFile = "c.pem",
                                         .KeyFile = "k.pem",
                                         .HostKeyFile = "h",
                                         .RequireTLSReuse = true}};
  // A quote, a backslash and a newline in the password test string escaping.
  UserConfig u{.Username = "bob", .Password = "pw\"\\\n", .Home = "b"};
  // An empty, non-null list, which is written as [].
  u.Permissions = List<std::string>::Empty();
  c.Users = std::vector<UserConfig>{u};
  c.Admin = AdminConfig{.Bind = "127.0.0.1", .Port = 8480, .PasswordHash = kHash};
  c.Admin->AllowedHosts = std::vector<std::string>{"files.example.com"};
  // DefaultSecurity supplies the values the written form shows for the keys not set here, such as
  // 200 connections and 15 ban minutes.
  SecurityConfig s = DefaultSecurity();
  s.Allow = std::vector<std::string>{"10.0.0.0/8"};
  s.LoginGraceSeconds = 30;
  s.MaxUnauthenticatedPerIP = 0;
  s.MaxConnectionsPerIPPerMinute = 120;
  c.Security = s;
  c.Log = LogConfig{.Save = false};
  // HasSecret is set, yet the plain written form has no has_secret key.
  HookConfig h{.URL = "https://h/x?a=1&b=2", .Secret = "s", .Disabled = true, .HasSecret = true};
  c.Hooks = std::vector<HookConfig>{h};
  CommandConfig cmd{.Name = "n", .Path = "/bin/true", .TimeoutSeconds = 9, .Stdin = true};
  cmd.Events = std::vector<std::string>{"upload"};
  cmd.Args = std::vector<std::string>{"{path}"};
  c.Commands = std::vector<CommandConfig>{cmd};
  TokenConfig t{.ID = "id1", .Label = "l", .Hash = "abc", .Scope = "read"};
  // The half second and the +02:00 offset are written back as they were parsed.
  t.Created = ParseRfc3339("2024-05-01T10:00:00.5+02:00").value();
  t.LastUsed = ParseRfc3339("2024-05-02T00:00:00Z").value();
  c.Tokens = std::vector<TokenConfig>{t};
  return c;
}

TEST(EncodeTest, WrittenFormOfEveryKey) {
  const std::string want = R"({
  "root": "/srv/\u003cfiles\u003e\u0026",
  "data_dir": "/var/lib/tarnbay",
  "servers": [
    {
      "protocol": "ftps",
      "bind": "::",
      "port": 990,
      "disabled": true,
      "idle_timeout_minutes": 5,
      "passive_ports": "5000-5010",
      "public_host": "203.0.113.5",
      "tls_mode": "implicit",
      "cert_file": "c.pem",
      "key_file": "k.pem",
      "host_key_file": "h",
      "require_tls_reuse": true
    }
  ],
  "users": [
    {
      "username": "bob",
      "password": "pw\"\\\n",
      "home": "b",
      "permissions": []
    }
  ],
  "admin": {
    "bind": "127.0.0.1",
    "port": 8480,
    "password_hash": "$2a$10$N9qo8uLOickgx2ZMRZoMyeIjZAgcfl7p92ldGxad68LJZdL17lhWy",
    "allowed_hosts": [
      "files.example.com"
    ]
  },
  "security": {
    "allow": [
      "10.0.0.0/8"
    ],
    "max_connections": 200,
    "max_connections_per_ip": 20,
    "max_login_failures": 5,
    "ban_minutes": 15,
    "max_upload_mb": 0,
    "ban_escalation": {
      "ban_multiplier": 1,
      "ban_max_minutes": 0,
      "ban_memory_hours": 0
    },
    "login_grace_seconds": 30,
    "max_unauthenticated_per_ip": 0,
    "max_connections_per_ip_per_minute": 120
  },
  "log": {
    "save": false,
    "retention_days": 0,
    "max_mb": 0
  },
  "hooks": [
    {
      "url": "https://h/x?a=1\u0026b=2",
      "secret": "s",
      "disabled": true
    }
  ],
  "commands": [
    {
      "name": "n",
      "events": [
        "upload"
      ],
      "path": "/bin/true",
      "args": [
        "{path}"
      ],
      "timeout_seconds": 9,
      "stdin": true
    }
  ],
  "api_tokens": [
    {
      "id": "id1",
      "label": "l",
      "hash": "abc",
      "scope": "read",
      "created": "2024-05-01T10:00:00.5+02:00",
      "last_used": "2024-05-02T00:00:00Z"
    }
  ]
}
)";
  const Config c = FullRecord();
  // The record must encode to exactly this text, key order and indentation included.
  EXPECT_EQ(Encode(c), want);
  // Reading the text back gives the same text.
  auto back = Decode(want);
  ASSERT_TRUE(back.ok()) << back.error().message();
  // Decoding the text and encoding again gives the same bytes.
  EXPECT_EQ(Encode(*back), want);
}

TEST(EncodeTest, EmptyValuesPerWrittenRule) {
  Config c;
  // root, servers, users and, inside them, protocol, bind, port, username and permissions are
  // written even when empty; other empty values are left out.
  c.Servers = std::vector<ServerConfig>{ServerConfig{}};
  c.Users = List<UserConfig>();
  UserConfig u;
  c.Users.push_back(u);
  // Marks the list as present, so it is written as a list and not as null.
  c.Users.null = false;
  // An empty, non-null hook list is still left out of the written form.
  c.Hooks = List<HookConfig>::Empty();
  EXPECT_EQ(Encode(c), R"({
  "root": "",
  "servers": [
    {
      "protocol": "",
      "bind": "",
      "port": 0
    }
  ],
  "users": [
    {
      "username": "",
      "permissions": null
    }
  ]
}
)");
  // A default record writes only root, servers and users, with the two lists as null.
  EXPECT_EQ(Encode(Config{}), "{\n  \"root\": \"\",\n  \"servers\": null,\n  \"users\": null\n}\n");
}

TEST(EncodeTest, ControlAndSeparatorEscapes) {
  Config c;
  // Twelve bytes: a, two controls, tab, backspace, form feed, U+2028 (3 bytes), é (2 bytes) and
  // the invalid byte 0xff.
  c.Root = std::string("a\x01\x1f\t\b\f\xe2\x80\xa8\xc3\xa9\xff", 12);
  const std::string text = Encode(c);
  // Controls and U+2028 are escaped, é stays as it is, and 0xff becomes U+FFFD.
  EXPECT_NE(text.find(R"("root": "a\u0001\u001f\t\b\f\u2028é\ufffd")"), std::string::npos) << text;
}

// The configuration file and the log's JSON (with HTML escapes, as the
// administration page and the activity log files have it) write text the
// same way, byte for byte: controls, separators and the HTML characters as
// escapes, other non-ASCII as it is, each bad byte of invalid UTF-8 (stray,
// truncated, overlong, surrogate, beyond U+10FFFF) as U+FFFD.
TEST(EncodeTest, TextIsWrittenAsTheLogWritesIt) {
  struct Case {
    std::string in;
    // The first expected string is used as the trace name.
    std::string want;  // the JSON string, quotes included
  };
  const Case cases[] = {
      {"plain /srv/files", R"("plain /srv/files")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {std::string("\0\x01\x07\x1f\x7f", 5), "\"\\u0000\\u0001\\u0007\\u001f\x7f\""},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {"<a href='x'>&amp;</a>", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      {"\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80", "\"\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80\""},
      {"\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xaa", "\"\\u2028\\u2029\xe2\x80\xaa\""},
      {"\xff\xfe", R"("\ufffd\ufffd")"},
      {"a\x80" "b", R"("a\ufffdb")"},
      {"\xc3", R"("\ufffd")"},
      {"\xe6\x97", R"("\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"ok\xc3(", R"("ok\ufffd(")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    Config cfg;
    cfg.Root = c.in;
    const std::string text = Encode(cfg);
    // Root is written on the second line, after two spaces, and is followed by a comma because
    // servers follows.
    const std::string line = "\n  \"root\": " + c.want + ",\n";
    EXPECT_NE(text.find(line), std::string::npos) << text;
    std::string logged;
    log::AppendJsonString(&logged, c.in, /*escape_html=*/true);
    // The log's writer with HTML escapes must give exactly the same string.
    EXPECT_EQ(logged, c.want);
  }
}

// A fresh folder under the test's temporary directory, removed afterwards.
class TempDir {
 public:
  TempDir() {
    // TMPDIR is used when set, otherwise /tmp; mkdtemp replaces the six X characters in place to
    // make a unique name.
    std::string tmpl = (getenv("TMPDIR") ? std::string(getenv("TMPDIR")) : "/tmp") + "/tbcfg-XXXXXX";
    path_ = mkdtemp(tmpl.data());
  }
  // The whole folder is removed by the shell, with the path in single quotes.
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  // Names in the folder, sorted.
  std::vector<std::string> List() const {
    std::vector<std::string> out;
    DIR* d = opendir(path_.c_str());
    // readdir gives entries in no set order; the sort makes lists comparable.
    while (dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  std::string path_;
};

std::string ReadAll(const std::string& path) {
  // Binary mode keeps the bytes exactly as stored.
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The file is truncated and written in binary mode.
void WriteAll(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

TEST(SaveLoadTest, RoundTripSetsFolderAndMode) {
  TempDir dir;
  Config c = Example("/srv/files", kHash);
  c.Admin = AdminConfig{.Bind = "", .Port = 8480, .PasswordHash = kHash};
  c.Users = List<UserConfig>();
  const std::string path = dir.File("t.json");
  // Save sets the configuration's folder from the path it writes to.
  ASSERT_TRUE(Save(&c, path).ok());
  EXPECT_EQ(c.Dir, dir.path());
  // Only the target is left in the folder, so no temporary file remains after a save.
  EXPECT_EQ(dir.List(), std::vector<std::string>{"t.json"});
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The saved file is readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(ReadAll(path).find("\"users\": null"), std::string::npos);

  auto back = Load(path);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->Dir, dir.path());
  EXPECT_TRUE(back->Users.IsNull());
  // Load checks the configuration, and checking fills the empty administration bind with
  // 127.0.0.1.
  EXPECT_EQ(back->Admin->Bind, "127.0.0.1");  // filled in by checking
  // Without data_dir, the data folder is tarnbay-data in the configuration's folder.
  EXPECT_EQ(DataPath(*back).value(), dir.path() + "/tarnbay-data");
}

TEST(SaveLoadTest, RelativePathFolder) {
  TempDir dir;
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  Config c = Example("/srv", kHash);
  const Error e = Save(&c, "plain.json");
  auto back = Load("./plain.json");
  // The working folder is restored before any ASSERT, which would leave the test early with the
  // folder still changed.
  ASSERT_EQ(chdir(old), 0);
  ASSERT_TRUE(e.ok()) << e.message();
  ASSERT_TRUE(back.ok()) << back.error().message();
  char real[4096];
  ASSERT_NE(realpath(dir.path().c_str(), real), nullptr);
  // The folder is recorded with links resolved, so it is compared with realpath's result.
  EXPECT_EQ(back->Dir, real);
}

TEST(SaveLoadTest, FailedSaveKeepsOldFileAndLeavesNoTemporary) {
  TempDir dir;
  Config c = Example("/srv", kHash);
  c.Dir = "/before";
  // The folder does not exist: no temporary file can be made.
  EXPECT_FALSE(Save(&c, dir.File("missing/t.json")).ok());
  // A failed save keeps the folder the configuration had before.
  EXPECT_EQ(c.Dir, "/before");
  // The target is a folder: the rename fails after the temporary was made.
  ASSERT_EQ(mkdir(dir.File("taken").c_str(), 0755), 0);
  EXPECT_FALSE(Save(&c, dir.File("taken")).ok());
  // The temporary file made before the failed rename is removed.
  EXPECT_EQ(dir.List(), std::vector<std::string>{"taken"});
  // Text that is not UTF-8 is refused, and the old file stays.
  const std::string path = dir.File("t.json");
  WriteAll(path, "old");
  c.Root = "/srv/\xff";
  const Error e = Save(&c, path);
  ASSERT_FALSE(e.ok());
  // Text is checked before anything is written; the message gives the key.
  EXPECT_EQ(e.message(), "root: text is not valid UTF-8");
  EXPECT_EQ(ReadAll(path), "old");
  // The old file keeps its content and no temporary is left.
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"t.json", "taken"}));
  EXPECT_EQ(c.Dir, "/before");
}

TEST(SaveLoadTest, LoadErrorsNameThePath) {
  TempDir dir;
  const std::string path = dir.File("t.json");
  struct Case {
    std::string name, text, want_prefix;
  } cases[] = {
      {"unknown key", MinimalJson(R"(, "colour": 1)"), path + ": unknown key \"colour\""},
      {"not JSON", "root = 1", path + ": "},
      {"checking", R"({"servers": [{"protocol": "ftp", "port": 0}]})",
       path + ": root: required\nservers[0].port: 0 is outside 1-65535"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteAll(path, c.text);
    auto cfg = Load(path);
    ASSERT_FALSE(cfg.ok());
    EXPECT_TRUE(cfg.error().Is(ErrorKind::kInvalidConfig));
    EXPECT_EQ(cfg.error().message().substr(0, c.want_prefix.size()), c.want_prefix);
  }
  auto missing = Load(dir.File("none.json"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNotFound));
  // A missing file is of the not-found kind, and its message names the open call and the path.
  EXPECT_EQ(missing.error().message(), "open " + dir.File("none.json") + ": no such file or directory");
}

TEST(SaveLoadTest, LoadCapsFileSize) {
  TempDir dir;
  const std::string path = dir.File("big.json");
  {
    std::ofstream f(path, std::ios::binary);
    f << MinimalJson();
    // The minimal JSON plus kMaxFileBytes spaces is larger than the cap, so the file is refused by
    // size even though its text is valid.
    f << std::string(kMaxFileBytes, ' ');
  }
  auto cfg = Load(path);
  ASSERT_FALSE(cfg.ok());
  EXPECT_TRUE(cfg.error().Is(ErrorKind::kTooLarge));
}

TEST(CloneTest, IndependentCopyWithFolder) {
  Config a = FullRecord();
  a.Dir = "/srv";
  Config b = Clone(a);
  EXPECT_EQ(b.Dir, "/srv");
  // The view form compares every field, has_secret included.
  EXPECT_EQ(Encode(b, true), Encode(a, true));
  b.Servers[0].Port = 1;
  b.Users[0].Permissions.push_back("read");
  b.Admin->Bind = "::1";
  b.Tokens[0].LastUsed.reset();
  // Changing the copy in servers, users, admin and tokens leaves the original as it was, so none
  // of these parts are shared.
  EXPECT_EQ(a.Servers[0].Port, 990);
  EXPECT_TRUE(a.Users[0].Permissions.empty());
  EXPECT_EQ(a.Admin->Bind, "127.0.0.1");
  EXPECT_TRUE(a.Tokens[0].LastUsed.has_value());
}

}  // namespace
}  // namespace tb::config
