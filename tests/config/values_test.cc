// The small value readers: addresses, passive ranges, homes, networks,
// token labels, the data folder and the defaults.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>

#include "config/config.h"

namespace tb::config {
namespace {

TEST(AddrTest, BracketsIPv6AndKeepsPortAsWritten) {
  struct Case {
    std::string bind;
    int64_t port;
    std::string want;
  } cases[] = {
      {"0.0.0.0", 2121, "0.0.0.0:2121"},
      {"::", 2121, "[::]:2121"},
      {"::1", 8480, "[::1]:8480"},
      {"", 2121, ":2121"},
      {"0.0.0.0", 70000, "0.0.0.0:70000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bind);
    EXPECT_EQ((ServerConfig{.Bind = c.bind, .Port = c.port}.Addr()), c.want);
    EXPECT_EQ((AdminConfig{.Bind = c.bind, .Port = c.port}.Addr()), c.want);
  }
}

TEST(PassiveRangeTest, Table) {
  const std::string kWithin = ": want \"start-end\" within 1-65535";
  struct Case {
    std::string text;
    std::optional<std::pair<int, int>> want;  // nullopt: error
    std::string error;
  } cases[] = {
      {"", std::pair{0, 0}, ""},
      {"50000-50100", std::pair{50000, 50100}, ""},
      {"50000 - 50100", std::pair{50000, 50100}, ""},
      {"1-65535", std::pair{1, 65535}, ""},
      {"7-7", std::pair{7, 7}, ""},
      {"0-10", std::nullopt, "passive_ports \"0-10\"" + kWithin},
      {"10-5", std::nullopt, "passive_ports \"10-5\"" + kWithin},
      {"1-65536", std::nullopt, "passive_ports \"1-65536\"" + kWithin},
      {"a-b", std::nullopt, "passive_ports \"a-b\"" + kWithin},
      {"-5", std::nullopt, "passive_ports \"-5\"" + kWithin},
      {"1--5", std::nullopt, "passive_ports \"1--5\"" + kWithin},
      {"99999999999999999999-1", std::nullopt, "passive_ports \"99999999999999999999-1\"" + kWithin},
      {"50000", std::nullopt, "passive_ports \"50000\": want \"start-end\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ServerConfig{.PassivePorts = c.text}.PassiveRange();
    if (!c.want) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
      EXPECT_TRUE(r.error().Is(ErrorKind::kInvalidConfig));
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->first, c.want->first);
    EXPECT_EQ(r->last, c.want->second);
    EXPECT_EQ(r->set, !c.text.empty());
  }
}

TEST(HomeDirTest, Table) {
  struct Case {
    std::string user, home, want;
  } cases[] = {
      {"bob", "", "bob"},
      {"bob", ".", "."},
      {"bob", "a\\b\\..\\c\\", "a/c"},
      {"bob", "sub//dir/./", "sub/dir"},
      {"bob", "../x", "../x"},
      {"bob", "a/../..", ".."},
      {"bob", "/x/../..", "/"},
      {"bob", "C:\\x", "C:/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.home);
    EXPECT_EQ((UserConfig{.Username = c.user, .Home = c.home}.HomeDir()), c.want);
  }
}

TEST(ParseNetworkTest, Table) {
  struct Case {
    std::string text;
    std::string want;  // "" when refused
  } cases[] = {
      {"10.1.2.3", "10.1.2.3/32"},
      {" 10.1.2.3 ", "10.1.2.3/32"},
      {"10.1.2.3/8", "10.0.0.0/8"},
      {"192.168.1.77/24", "192.168.1.0/24"},
      {"::ffff:10.1.2.3", "10.1.2.3/32"},
      {"::ffff:10.1.2.3/24", "10.1.2.0/24"},
      {"::ffff:10.1.2.3/104", "10.0.0.0/8"},
      {"2001:db8::1", "2001:db8::1/128"},
      {"fe80::1%eth0", "fe80::1/128"},
      {"2001:db8:abcd::1/33", "2001:db8:8000::/33"},
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"example.com", ""},
      {"10.1.2.3/33", ""},
      {"10.1.2.3/", ""},
      {"10.1.2.3/08", ""},
      {"10.1.2.3/-1", ""},
      {"10.1.2.3/+8", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto n = ParseNetwork(c.text);
    if (c.want.empty()) {
      ASSERT_FALSE(n.ok());
      continue;
    }
    ASSERT_TRUE(n.ok()) << n.error().message();
    EXPECT_EQ(n->String(), c.want);
    EXPECT_TRUE(n->usable);
  }
  auto bad = ParseNetwork(" example.com ");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "\"example.com\" is not an IP address or a network like 192.168.1.0/24");
}

TEST(ParseNetworkTest, ContainsAndUnusableMappedPrefix) {
  auto n = ParseNetwork("10.0.0.0/8");
  ASSERT_TRUE(n.ok());
  EXPECT_TRUE(n->Contains(*IPAddr::Parse("10.200.1.1")));
  EXPECT_TRUE(n->Contains(*IPAddr::Parse("::ffff:10.200.1.1")));
  EXPECT_FALSE(n->Contains(*IPAddr::Parse("11.0.0.1")));
  EXPECT_FALSE(n->Contains(*IPAddr::Parse("::1")));
  // Accepted, but it matches nothing rather than everything.
  auto odd = ParseNetwork("::ffff:10.1.2.3/64");
  ASSERT_TRUE(odd.ok());
  EXPECT_FALSE(odd->usable);
  EXPECT_FALSE(odd->Contains(*IPAddr::Parse("10.1.2.3")));
  EXPECT_FALSE(odd->Contains(*IPAddr::Parse("8.8.8.8")));
}

TEST(ValidTokenLabelTest, Table) {
  struct Case {
    std::string label, want;
  } cases[] = {
      {"backup script", ""},
      {std::string(64, 'a'), ""},
      {"\xC3\xA9t\xC3\xA9", ""},  // three code points, five bytes
      {"", "give the token a label"},
      {"   ", "give the token a label"},
      {"\t \n", "give the token a label"},
      {std::string(65, 'a'), "the label must be at most 64 characters"},
      {"a\tb", "the label must not contain control characters"},
      {"a\x7f", "the label must not contain control characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(ValidTokenLabel(c.label), c.want);
  }
  // 64 two-byte characters are 64 characters.
  std::string wide;
  for (int i = 0; i < 64; ++i) wide += "\xC3\xA9";
  EXPECT_EQ(ValidTokenLabel(wide), "");
  EXPECT_EQ(ValidTokenLabel(wide + "a"), "the label must be at most 64 characters");
}

// Sets an environment variable for the scope of a test, restoring it after.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~EnvVar() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(DataPathTest, Table) {
  EnvVar xdg("XDG_CONFIG_HOME", "/xdg");
  EnvVar home("HOME", "/home/u");
  struct Case {
    std::string data_dir, dir, want;
  } cases[] = {
      {"", "/srv", "/srv/tarnbay-data"},
      {"", "/", "/tarnbay-data"},
      {"/data", "/srv", "/data"},
      {"rel/data", "/srv", "rel/data"},
      {"", "", "/xdg/tarnbay"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data_dir + "|" + c.dir);
    Config cfg;
    cfg.DataDir = c.data_dir;
    cfg.Dir = c.dir;
    auto p = DataPath(cfg);
    ASSERT_TRUE(p.ok()) << p.error().message();
    EXPECT_EQ(*p, c.want);
  }
}

TEST(DataPathTest, UserFolderFallbacks) {
  Config cfg;
  {
    EnvVar xdg("XDG_CONFIG_HOME", nullptr);
    EnvVar home("HOME", "/home/u");
    EXPECT_EQ(DataPath(cfg).value(), "/home/u/.config/tarnbay");
  }
  {
    EnvVar xdg("XDG_CONFIG_HOME", "relative");
    EnvVar home("HOME", "/home/u");
    EXPECT_FALSE(DataPath(cfg).ok());
  }
  {
    EnvVar xdg("XDG_CONFIG_HOME", nullptr);
    EnvVar home("HOME", nullptr);
    auto p = DataPath(cfg);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().message(), "neither $XDG_CONFIG_HOME nor $HOME are defined");
  }
}

TEST(DefaultsTest, SectionsAndExample) {
  const SecurityConfig s = DefaultSecurity();
  EXPECT_EQ(s.MaxConnections, 200);
  EXPECT_EQ(s.MaxConnectionsPerIP, 20);
  EXPECT_EQ(s.MaxLoginFailures, 5);
  EXPECT_EQ(s.BanMinutes, 15);
  EXPECT_EQ(s.MaxUploadMB, 0);
  EXPECT_EQ(s.BanEscalation.Multiplier, 1);
  EXPECT_FALSE(s.BanEscalation.Enabled());
  EXPECT_TRUE(BanEscalation{.Multiplier = 2}.Enabled());
  // Later settings are absent from the defaults (nothing new is written)
  // and read as their defaults; a value set, 0 included, wins.
  EXPECT_FALSE(s.LoginGraceSeconds || s.MaxUnauthenticatedPerIP || s.MaxConnectionsPerIPPerMinute);
  EXPECT_EQ(s.LoginGrace(), 60);
  EXPECT_EQ(s.MaxUnauthenticated(), 10);
  EXPECT_EQ(s.MaxConnectionRate(), 600);
  SecurityConfig off = s;
  off.LoginGraceSeconds = off.MaxUnauthenticatedPerIP = off.MaxConnectionsPerIPPerMinute = 0;
  EXPECT_EQ(off.LoginGrace() + off.MaxUnauthenticated() + off.MaxConnectionRate(), 0);
  EXPECT_TRUE(s.Allow.empty());

  Config cfg;
  EXPECT_EQ(SecurityOrDefault(cfg).BanMinutes, 15);
  EXPECT_TRUE(LogOrDefault(cfg).Save);
  EXPECT_EQ(LogOrDefault(cfg).RetentionDays, 30);
  EXPECT_EQ(LogOrDefault(cfg).MaxMB, 200);
  cfg.Security = SecurityConfig{.BanMinutes = 3};
  cfg.Log = LogConfig{};
  EXPECT_EQ(SecurityOrDefault(cfg).BanMinutes, 3);
  EXPECT_FALSE(LogOrDefault(cfg).Save);

  Config ex = Example("/srv/files", "$2a$10$hash");
  ex.Dir = "/srv";
  EXPECT_FALSE(ex.Admin.has_value());
  ASSERT_EQ(ex.Servers.size(), 3u);
  EXPECT_EQ(ex.Servers[1].Addr(), "0.0.0.0:2990");
  EXPECT_EQ(ex.Servers[1].TLSMode, "explicit");
  ASSERT_EQ(ex.Users.size(), 2u);
  EXPECT_EQ(ex.Users[0].HomeDir(), ".");
  EXPECT_EQ(ex.Users[1].HomeDir(), "guest");
  EXPECT_EQ(ex.Users[1].PasswordHash, "$2a$10$hash");
  EXPECT_TRUE(Validate(&ex).ok()) << Validate(&ex).message();
}

}  // namespace
}  // namespace tb::config
