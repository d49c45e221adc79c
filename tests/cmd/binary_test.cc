// The built program end to end, each run in a fresh folder: dispatching,
// init, passwd and hash.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "base/crypto.h"
#include "cmd/run.h"
#include "config/config.h"
#include "platform/password.h"

namespace tb::cmd {
namespace {

using testing::Outcome;
using testing::RunProgram;
using testing::TempDir;

// The usage text goes to standard output with status 0 when asked for, and to standard error with
// status 2 after an unknown or absent command.
const char kUsage[] =
    "tarnbayd - FTP, FTPS and SFTP server\n"
    "\n"
    "Usage:\n"
    "  tarnbayd run    [-config file] [-log json|text]     start the servers and the administration page\n"
    "  tarnbayd init   [-config file] [-root folder]       write a starting configuration\n"
    "                                                      (more options: tarnbayd init -h)\n"
    "  tarnbayd passwd [-config file]                      set the administrator password, read from standard input\n"
    "  tarnbayd hash                                       read a password from standard input, print its hash\n"
    "  tarnbayd token create|list|revoke [-config file]    manage API tokens for scripts\n"
    "                                                      (more options: tarnbayd token create -h)\n"
    "  tarnbayd version                                    print the version\n"
    "  tarnbayd service install|uninstall|start|stop|restart|status\n"
    "                                                      run in the background and start with the system\n"
    "                                                      (see: tarnbayd service help)\n"
    "\n"
    "The default configuration file is tarnbay.json in the current folder.\n";

// Each row gives the arguments and the exact status, standard output and standard error. Commands
// match case by case, so "Run" is unknown, the unknown word is shown quoted with its tab escaped,
// and words after a version flag are ignored.
TEST(DispatchTest, Table) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {{}, 2, "", kUsage},
      {{"help"}, 0, kUsage, ""},
      {{"-h"}, 0, kUsage, ""},
      {{"--help"}, 0, kUsage, ""},
      {{"version"}, 0, "tarnbayd 1.0.0\n", ""},
      {{"-v"}, 0, "tarnbayd 1.0.0\n", ""},
      {{"--version", "extra"}, 0, "tarnbayd 1.0.0\n", ""},
      {{"Run"}, 2, "", std::string("tarnbayd: unknown command \"Run\"\n\n") + kUsage},
      {{"bad\tword"}, 2, "", std::string("tarnbayd: unknown command \"bad\\tword\"\n\n") + kUsage},
      {{""}, 2, "", std::string("tarnbayd: unknown command \"\"\n\n") + kUsage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    // All rows run in one shared folder, with standard input taken from /dev/null because no input
    // is given.
    const Outcome o = RunProgram(c.args, dir.path());
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
  }
  // None of these commands may write anything to the working folder.
  EXPECT_TRUE(dir.List().empty());
}

// The parts of init's closing message that vary.
struct InitMessage {
  // The passwords are read back from the output so callers can check them against the hashes
  // written to the file.
  std::string admin_password, accounts_password;
};

// Checks the message byte for byte against the expected text built from the
// passwords it shows.
InitMessage ExpectInitMessage(const std::string& out, const std::string& config, const std::string& root,
                              const std::string& page, bool accounts) {
  InitMessage m;
  std::smatch match;
  // A field is filled only if its line is found; otherwise it stays empty, and the byte-for-byte
  // comparison below fails instead.
  if (std::regex_search(out, match, std::regex("Administrator password: ([a-z0-9]+)\n"))) m.admin_password = match[1];
  if (std::regex_search(out, match, std::regex("have the password \"([a-z0-9]+)\""))) m.accounts_password = match[1];
  // The hints name the program as it was started (here by its full path),
  // one sentence a line.
  const std::string program = testing::ProgramPath();
  // The expected text is rebuilt from the captured passwords, so any change to the wording, the
  // order of lines or the blank lines shows as a mismatch.
  std::string want = "Wrote " + config + " sharing " + root + ".\n\n" + "Administration page: " + page + "\n" +
                     "Administrator password: " + m.admin_password + "\n" +
                     "The password is shown only this once.\n" + "Set another with: " + program +
                     " passwd -config " + config + "\n\n";
  // With accounts, init prints the shared password of the file accounts "admin" and "guest" and
  // warns that it is not the administrator password; with -no-accounts it prints only a hint.
  if (accounts) {
    want += "The file accounts \"admin\" and \"guest\" have the password \"" + m.accounts_password + "\".\n" +
            "Change them on the Accounts page before letting anyone connect.\n" +
            "The administrator password above is not the password of the file account \"admin\".\n";
  } else {
    want += "There are no file accounts yet: add them on the Accounts page.\n";
  }
  want += "Start with: " + program + " run -config " + config + "\n";
  EXPECT_EQ(out, want);
  // The generated alphabet leaves out l, o, 0 and 1, and each password is exactly 20 characters.
  const std::regex generated("[abcdefghijkmnpqrstuvwxyz23456789]{20}");
  EXPECT_TRUE(std::regex_match(m.admin_password, generated)) << m.admin_password;
  if (accounts) {
    EXPECT_TRUE(std::regex_match(m.accounts_password, generated)) << m.accounts_password;
    EXPECT_NE(m.accounts_password, m.admin_password);
  }
  return m;
}

// A plain init in an empty folder writes tarnbay.json and a files root; the test then reloads the
// file and checks what it holds.
TEST(InitTest, WritesStartingConfiguration) {
  TempDir dir;
  const Outcome o = RunProgram({"init"}, dir.path());
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");
  const InitMessage m =
      ExpectInitMessage(o.out, "tarnbay.json", dir.File("files"), "http://127.0.0.1:8480/", /*accounts=*/true);
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"files", "tarnbay.json"}));

  const std::string text = testing::ReadFile(dir.File("tarnbay.json"));
  // Only hashes are stored: neither printed password may appear anywhere in the file's text.
  EXPECT_EQ(text.find(m.admin_password), std::string::npos);
  EXPECT_EQ(text.find(m.accounts_password), std::string::npos);
  auto cfg = config::Load(dir.File("tarnbay.json"));
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_EQ(cfg->Root, dir.File("files"));
  ASSERT_EQ(cfg->Servers.size(), 3u);
  // The three servers come in a fixed order on ports 2121, 2990 and 2222, bound to every
  // interface, while the administration page listens only on loopback.
  EXPECT_EQ(cfg->Servers[0].Addr(), "0.0.0.0:2121");
  EXPECT_EQ(cfg->Servers[1].Addr(), "0.0.0.0:2990");
  EXPECT_EQ(cfg->Servers[2].Addr(), "0.0.0.0:2222");
  ASSERT_TRUE(cfg->Admin.has_value());
  EXPECT_EQ(cfg->Admin->Addr(), "127.0.0.1:8480");
  // The administrator hash is bcrypt of cost 10 with the $2a$ prefix, and it must verify against
  // the password printed once.
  EXPECT_EQ(BcryptCost(cfg->Admin->PasswordHash), 10);
  EXPECT_EQ(cfg->Admin->PasswordHash.substr(0, 4), "$2a$");
  EXPECT_TRUE(platform::BcryptCompare(cfg->Admin->PasswordHash, m.admin_password).ok());
  ASSERT_EQ(cfg->Users.size(), 2u);
  for (const auto& u : cfg->Users) EXPECT_TRUE(platform::BcryptCompare(u.PasswordHash, m.accounts_password).ok()) << u.Username;
  // The first account's home is the root itself; the second account's home folder resolves to
  // guest.
  EXPECT_EQ(cfg->Users[0].Home, ".");
  EXPECT_EQ(cfg->Users[1].HomeDir(), "guest");
  // The written file is exactly what saving the loaded record writes.
  EXPECT_EQ(config::Encode(*cfg), text);
  // Optional settings left at their defaults are not written, so the keys data_dir and hooks are
  // absent.
  EXPECT_EQ(text.find("data_dir"), std::string::npos);
  EXPECT_EQ(text.find("hooks"), std::string::npos);

  // A second run refuses and leaves the file as it was.
  const Outcome again = RunProgram({"init"}, dir.path());
  // A refusal gives status 1, against 2 for a usage error, and the existing file must stay byte
  // for byte the same.
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, "tarnbayd: tarnbay.json already exists\n");
  EXPECT_EQ(testing::ReadFile(dir.File("tarnbay.json")), text);
}

// Flags work with one or two dashes, as -flag value or --flag=value; -root is cleaned and made
// absolute, so a/b/../shared becomes a/shared inside the folder.
TEST(InitTest, FlagsAndTheirForms) {
  TempDir dir;
  const Outcome o = RunProgram({"init", "--config=sub.json", "-root", "a/b/../shared", "-no-accounts"}, dir.path());
  ASSERT_EQ(o.status, 0) << o.err;
  ExpectInitMessage(o.out, "sub.json", dir.File("a/shared"), "http://127.0.0.1:8480/", /*accounts=*/false);
  // With -no-accounts the users key is written as null rather than left out, and it loads as an
  // empty list.
  EXPECT_NE(testing::ReadFile(dir.File("sub.json")).find("\"users\": null"), std::string::npos);
  auto cfg = config::Load(dir.File("sub.json"));
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_TRUE(cfg->Users.empty());

  // Help goes to standard output with status 0; an unknown flag (below) prints the same help to
  // standard error with status 2.
  const Outcome help = RunProgram({"init", "-h"}, dir.path());
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("Usage of init:\n", 0), 0u) << help.out;
  for (const char* flag : {"-admin-bind", "-config", "-no-accounts", "-passive-ports", "-root"}) {
    EXPECT_NE(help.out.find(flag), std::string::npos) << flag;
  }
  EXPECT_LT(help.out.find("-admin-bind"), help.out.find("-root"));

  const Outcome bad = RunProgram({"init", "-colour", "red"}, dir.path());
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("Usage of init:"), std::string::npos);
  EXPECT_EQ(bad.out, "");
  // The failed run wrote nothing: only the folder a and sub.json from the first run are present.
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"a", "sub.json"}));
  // Without -data the configuration's data folder stays empty.
  EXPECT_TRUE(cfg->DataDir.empty());

  // -data names the data folder, made absolute (the service runs from /).
  ASSERT_EQ(RunProgram({"init", "-config", "data.json", "-data", "store/../var"}, dir.path()).status, 0);
  auto with_data = config::Load(dir.File("data.json"));
  ASSERT_TRUE(with_data.ok()) << with_data.error().message();
  // The .. in store/../var is resolved, so the stored path is var inside the test folder.
  EXPECT_EQ(with_data->DataDir, dir.File("var"));
}

// The page address follows the bind. A loopback or empty bind gives an http page, any other
// address gives https, and IPv6 addresses are bracketed; a host name is refused.
TEST(InitTest, AdminBindForms) {
  struct Case {
    std::string bind, page, error;
  } cases[] = {
      {"0.0.0.0", "https://0.0.0.0:8480/", ""},
      {"::1", "http://[::1]:8480/", ""},
      {"192.0.2.10", "https://192.0.2.10:8480/", ""},
      {"::ffff:127.0.0.1", "http://[::ffff:127.0.0.1]:8480/", ""},
      {"", "http://127.0.0.1:8480/", ""},
      {"localhost", "", "tarnbayd: admin.bind: \"localhost\" is not an IP address\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bind);
    TempDir dir;
    const Outcome o = RunProgram({"init", "-admin-bind", c.bind}, dir.path());
    if (!c.error.empty()) {
      EXPECT_EQ(o.status, 1);
      EXPECT_EQ(o.err, c.error);
      EXPECT_EQ(o.out, "");
      // The root folder is made before the bind is refused, so files stays behind but nothing else
      // is written.
      EXPECT_EQ(dir.List(), std::vector<std::string>{"files"});  // the root stays, nothing else
      continue;
    }
    ASSERT_EQ(o.status, 0) << o.err;
    ExpectInitMessage(o.out, "tarnbay.json", dir.File("files"), c.page, /*accounts=*/true);
  }
}

// The range is split evenly between the first two servers and the third gets none. A spare port at
// the end goes unused, and a single port cannot serve two servers.
TEST(InitTest, PassivePorts) {
  struct Case {
    std::string range;
    std::vector<std::string> want;  // per server
    std::string error;
  } cases[] = {
      {"50000-50019", {"50000-50009", "50010-50019", ""}, ""},
      {"50000-50020", {"50000-50009", "50010-50019", ""}, ""},
      {"50000-50000", {}, "tarnbayd: -passive-ports: 50000-50000 is too small for 2 servers\n"},
      {"50000", {}, "tarnbayd: -passive-ports: passive_ports \"50000\": want \"start-end\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    TempDir dir;
    const Outcome o = RunProgram({"init", "-passive-ports", c.range}, dir.path());
    if (!c.error.empty()) {
      EXPECT_EQ(o.status, 1);
      EXPECT_EQ(o.err, c.error);
      EXPECT_EQ(dir.List(), std::vector<std::string>{"files"});
      continue;
    }
    ASSERT_EQ(o.status, 0) << o.err;
    auto cfg = config::Load(dir.File("tarnbay.json"));
    ASSERT_TRUE(cfg.ok()) << cfg.error().message();
    for (size_t i = 0; i < c.want.size(); ++i) EXPECT_EQ(cfg->Servers[i].PassivePorts, c.want[i]) << i;
  }
}

// -public-key gives the account "admin" the keys of a .pub or
// authorized_keys file, checked as the configuration checks them.
TEST(InitTest, PublicKeyFile) {
  const std::string key = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIEcV4ijYLxF28GndVqnmtBiHUQFTy8zXWZUtOYEL58K5 me@laptop";
  struct Case {
    std::string name, file;
    std::vector<std::string> extra;  // further arguments
    std::string error;               // "" when init succeeds
  } cases[] = {
      {"key with comments and blank lines", "# mine\n\n" + key + "\r\n", {}, ""},
      {"options", "\nfrom=\"10.0.0.1\" " + key + "\n", {},
       "tarnbayd: -public-key k.pub: line 2: options before the key type are not accepted (from=...); write the line "
       "without them\n"},
      {"no key", "# nothing\n", {}, "tarnbayd: -public-key k.pub: no key in the file\n"},
      {"without accounts", key, {"-no-accounts"},
       "tarnbayd: -public-key needs the account \"admin\"; leave out -no-accounts\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The key file is named relative to the run's working folder, and the name k.pub appears in
    // the messages.
    testing::WriteFile(dir.File("k.pub"), c.file);
    std::vector<std::string> args = {"init", "-public-key", "k.pub"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const Outcome o = RunProgram(args, dir.path());
    if (!c.error.empty()) {
      EXPECT_EQ(o.status, 1);
      EXPECT_EQ(o.err, c.error);
      // Every refusal comes before the configuration is written.
      EXPECT_FALSE(std::filesystem::exists(dir.File("tarnbay.json")));
      continue;
    }
    ASSERT_EQ(o.status, 0) << o.err;
    // A successful run adds one sentence naming the key file to init's closing message.
    EXPECT_NE(o.out.find("\nOver SFTP the account \"admin\" also logs in with the key of k.pub.\n"), std::string::npos)
        << o.out;
    auto cfg = config::Load(dir.File("tarnbay.json"));
    ASSERT_TRUE(cfg.ok()) << cfg.error().message();
    // Only the first account gets the key, stored without the file's comment lines, blank lines or
    // carriage return, and it keeps its password as well.
    EXPECT_EQ(cfg->Users[0].PublicKeys, (std::vector<std::string>{key}));
    EXPECT_TRUE(cfg->Users[1].PublicKeys.empty());
    EXPECT_FALSE(cfg->Users[0].PasswordHash.empty());
  }
  TempDir dir;
  const Outcome missing = RunProgram({"init", "-public-key", "none.pub"}, dir.path());
  EXPECT_EQ(missing.status, 1);
  // A key file that does not exist fails with status 1; only the message's prefix with the flag
  // name is checked.
  EXPECT_EQ(missing.err.rfind("tarnbayd: -public-key: ", 0), 0u) << missing.err;
}

TEST(InitTest, WithoutUserConfigurationFolder) {
  // A service account may have neither $HOME nor $XDG_CONFIG_HOME; the data
  // folder then lies beside the configuration file.
  TempDir dir;
  const char* home = getenv("HOME");
  const char* xdg = getenv("XDG_CONFIG_HOME");
  // The values are copied before unsetenv, because a pointer returned by getenv need not stay
  // valid once the variable is removed.
  const std::string saved_home = home ? home : "", saved_xdg = xdg ? xdg : "";
  unsetenv("HOME");
  unsetenv("XDG_CONFIG_HOME");
  const Outcome init = RunProgram({"init"}, dir.path());
  const Outcome pw = RunProgram({"passwd"}, dir.path(), "long enough\n");
  // They are restored before the checks so later tests see the original environment; a variable
  // that was unset before stays unset.
  if (home) setenv("HOME", saved_home.c_str(), 1);
  if (xdg) setenv("XDG_CONFIG_HOME", saved_xdg.c_str(), 1);
  EXPECT_EQ(init.status, 0) << init.err;
  EXPECT_EQ(pw.status, 0) << pw.err;
}

TEST(InitTest, RootThatCannotBeMade) {
  TempDir dir;
  testing::WriteFile(dir.File("plain"), "x");
  // The root's parent is a plain file, so the root cannot be made.
  const Outcome o = RunProgram({"init", "-root", "plain/sub"}, dir.path());
  EXPECT_EQ(o.status, 1);
  // The message names, as an absolute path, the component that is not a folder.
  EXPECT_EQ(o.err, "tarnbayd: mkdir " + dir.File("plain") + ": not a directory\n");
  // Nothing is written when the root cannot be made.
  EXPECT_EQ(dir.List(), std::vector<std::string>{"plain"});
}

TEST(PasswdTest, SetsTheAdministratorPassword) {
  TempDir dir;
  ASSERT_EQ(RunProgram({"init", "-no-accounts"}, dir.path()).status, 0);
  const std::string before = testing::ReadFile(dir.File("tarnbay.json"));

  // Seven characters is too short, 73 bytes exceeds bcrypt's 72-byte limit, no bytes at all means
  // nothing was read, and a lone newline is an empty password.
  struct Case {
    std::string input, error;
  } refused[] = {
      {"short12\n", "tarnbayd: the administrator password needs at least 8 characters\n"},
      {std::string(73, 'p') + "\n", "tarnbayd: bcrypt: password length exceeds 72 bytes\n"},
      {"", "tarnbayd: no password on standard input\n"},
      {"\n", "tarnbayd: empty password\n"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.input);
    const Outcome o = RunProgram({"passwd"}, dir.path(), c.input);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, c.error);
    EXPECT_EQ(o.out, "");
    // Each refused input leaves the configuration byte for byte as it was.
    EXPECT_EQ(testing::ReadFile(dir.File("tarnbay.json")), before);
  }

  // The trailing \r\n is stripped before hashing, so the stored hash verifies against "new
  // secret".
  const Outcome o = RunProgram({"passwd", "-config", "tarnbay.json"}, dir.path(), "new secret\r\n");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out,
            "Administrator password set. It takes effect the next time tarnbayd starts; the page is at "
            "127.0.0.1:8480.\n");
  auto cfg = config::Load(dir.File("tarnbay.json"));
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_TRUE(platform::BcryptCompare(cfg->Admin->PasswordHash, "new secret").ok());
  // Setting the password writes no extra file beside the configuration.
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"files", "tarnbay.json"}));
}

TEST(PasswdTest, AddsAdminSectionAndFillsDefaults) {
  TempDir dir;
  testing::WriteFile(dir.File("c.json"),
                     R"({"root": "/srv", "servers": [{"protocol": "FTPS", "port": 990}], "users": []})");
  const Outcome o = RunProgram({"passwd", "-config", "c.json"}, dir.path(), "long enough\n");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out,
            "Administrator password set. It takes effect the next time tarnbayd starts; the page is at "
            "127.0.0.1:8480.\n");
  const std::string text = testing::ReadFile(dir.File("c.json"));
  EXPECT_NE(text.find("\"protocol\": \"ftps\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"bind\": \"0.0.0.0\""), std::string::npos);
  EXPECT_NE(text.find("\"tls_mode\": \"explicit\""), std::string::npos);
  // An empty users list stays [], unlike the null that init -no-accounts writes.
  EXPECT_NE(text.find("\"users\": []"), std::string::npos);
  auto cfg = config::Load(dir.File("c.json"));
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_EQ(cfg->Admin->Addr(), "127.0.0.1:8480");
  EXPECT_TRUE(platform::BcryptCompare(cfg->Admin->PasswordHash, "long enough").ok());
}

// A file that does not exist and one that fails validation both give status 1 and leave the file
// unchanged, even with a valid password on standard input.
TEST(PasswdTest, ConfigurationThatDoesNotLoad) {
  TempDir dir;
  const Outcome missing = RunProgram({"passwd"}, dir.path(), "long enough\n");
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "tarnbayd: open tarnbay.json: no such file or directory\n");
  testing::WriteFile(dir.File("tarnbay.json"), R"({"root": "/srv", "servers": []})");
  const Outcome invalid = RunProgram({"passwd"}, dir.path(), "long enough\n");
  EXPECT_EQ(invalid.status, 1);
  EXPECT_EQ(invalid.err, "tarnbayd: tarnbay.json: servers: at least one is required\n");
  EXPECT_EQ(testing::ReadFile(dir.File("tarnbay.json")), R"({"root": "/srv", "servers": []})");
}

// hash ignores further arguments, strips the line ending but keeps blanks, has no minimum length,
// and prints a 60-character bcrypt hash of cost 10 followed by a newline.
TEST(HashTest, Table) {
  TempDir dir;
  struct Case {
    std::string input, password, error;
  } cases[] = {
      {"eightchr\r\n", "eightchr", ""},
      {"no line feed", "no line feed", ""},
      {" blanks count \n", " blanks count ", ""},
      {"x\n", "x", ""},
      {"", "", "tarnbayd: no password on standard input\n"},
      {"\n", "", "tarnbayd: empty password\n"},
      {std::string(73, 'p'), "", "tarnbayd: bcrypt: password length exceeds 72 bytes\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const Outcome o = RunProgram({"hash", "ignored", "-flag"}, dir.path(), c.input);
    if (!c.error.empty()) {
      EXPECT_EQ(o.status, 1);
      EXPECT_EQ(o.err, c.error);
      EXPECT_EQ(o.out, "");
      continue;
    }
    ASSERT_EQ(o.status, 0) << o.err;
    ASSERT_EQ(o.out.size(), 61u) << o.out;
    EXPECT_EQ(o.out.back(), '\n');
    const std::string h = o.out.substr(0, 60);
    EXPECT_EQ(h.substr(0, 7), "$2a$10$");
    EXPECT_TRUE(platform::BcryptCompare(h, c.password).ok());
  }
  // hash writes nothing to the folder.
  EXPECT_TRUE(dir.List().empty());
}

}  // namespace
}  // namespace tb::cmd
