// The command helpers called directly: sharing passive ports, reading and
// generating passwords, and the layout of the usage text.
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

#include "cmd/commands.h"

namespace tb::cmd {
namespace {

// Builds a configuration holding only servers with the given protocols, in order, starting from an
// explicitly empty list.
config::Config WithServers(const std::vector<std::string>& protocols) {
  config::Config c;
  c.Servers = config::List<config::ServerConfig>::Empty();
  for (const auto& p : protocols) c.Servers.push_back(config::ServerConfig{.Protocol = p});
  return c;
}

// The range is split into equal blocks, in server order, among the ftp and ftps servers. sftp
// servers get none, leftover ports at the end go unused, an empty range leaves every server blank,
// and on error no server is changed.
TEST(SharePassivePortsTest, Table) {
  struct Case {
    std::vector<std::string> protocols;
    std::string range;
    std::vector<std::string> want;  // per server; empty when error is set
    std::string error;
  } cases[] = {
      {{"ftp", "ftps", "sftp"}, "50000-50019", {"50000-50009", "50010-50019", ""}, ""},
      {{"ftp", "ftps", "sftp"}, "50000-50020", {"50000-50009", "50010-50019", ""}, ""},
      {{"ftp", "ftps", "sftp"}, "", {"", "", ""}, ""},
      {{"sftp", "ftp", "ftp", "ftps"}, "100-108", {"", "100-102", "103-105", "106-108"}, ""},
      {{"ftp", "ftps"}, "50000-50001", {"50000-50000", "50001-50001"}, ""},
      {{"ftp", "ftps", "sftp"}, "50000-50000", {}, "-passive-ports: 50000-50000 is too small for 2 servers"},
      {{"ftp", "ftps"}, "50000", {}, "-passive-ports: passive_ports \"50000\": want \"start-end\""},
      {{"ftp"}, "0-10", {}, "-passive-ports: passive_ports \"0-10\": want \"start-end\" within 1-65535"},
      {{"sftp"}, "1-10", {""}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    config::Config cfg = WithServers(c.protocols);
    const Error e = sharePassivePorts(&cfg, c.range);
    if (!c.error.empty()) {
      EXPECT_EQ(e.message(), c.error);
      for (const auto& s : cfg.Servers) EXPECT_EQ(s.PassivePorts, "");
      continue;
    }
    ASSERT_TRUE(e.ok()) << e.message();
    for (size_t i = 0; i < c.want.size(); ++i) EXPECT_EQ(cfg.Servers[i].PassivePorts, c.want[i]) << i;
  }
}

TEST(RandomPasswordTest, TwentyCharactersOfTheAlphabet) {
  auto a = randomPassword();
  auto b = randomPassword();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->size(), 20u);
  EXPECT_EQ(a->find_first_not_of("abcdefghijkmnpqrstuvwxyz23456789"), std::string::npos) << *a;
  // Two calls must differ, so a constant result fails.
  EXPECT_NE(*a, *b);
}

// Reads a password from a pipe holding input (closed after it).
Result<std::string> ReadFrom(const std::string& input, std::string* rest = nullptr) {
  int fds[2];
  if (pipe(fds) != 0) return Error::New("pipe");
  // The whole input is written before readPassword runs, so it must fit in the pipe's buffer;
  // closing the write end then gives an end of file after it.
  EXPECT_EQ(write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  close(fds[1]);
  auto pw = readPassword(fds[0]);
  // With rest, whatever readPassword left in the pipe is read back in one read of at most 8192
  // bytes, showing where it stopped.
  if (rest != nullptr) {
    char buf[8192];
    const ssize_t n = read(fds[0], buf, sizeof buf);
    rest->assign(buf, n > 0 ? static_cast<size_t>(n) : 0);
  }
  close(fds[0]);
  return pw;
}

// The first line is returned with trailing carriage returns removed and spaces kept. No bytes, or
// a lone carriage return, is a different error from an empty line, and a bad descriptor reads as
// no input.
TEST(ReadPasswordTest, Table) {
  struct Case {
    std::string input, want, error;
  } cases[] = {
      {"abcdefgh\r\n", "abcdefgh", ""},
      {"abcdefgh", "abcdefgh", ""},
      {"  spaced out \n", "  spaced out ", ""},
      {"a\r\r\n\n", "a", ""},
      {"first\nsecond\n", "first", ""},
      {"", "", "no password on standard input"},
      {"\r", "", "no password on standard input"},
      {"\n", "", "empty password"},
      {"\r\n", "", "empty password"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto pw = ReadFrom(c.input);
    if (!c.error.empty()) {
      ASSERT_FALSE(pw.ok());
      EXPECT_EQ(pw.error().message(), c.error);
    } else {
      ASSERT_TRUE(pw.ok()) << pw.error().message();
      EXPECT_EQ(*pw, c.want);
    }
  }
  auto bad = readPassword(-1);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "no password on standard input");
}

TEST(ReadPasswordTest, StopsAtTheLineAndAtTheLimit) {
  std::string rest;
  // Reading stops at the first line feed, leaving the next line in the pipe.
  ASSERT_EQ(ReadFrom("pw\nnext line\n", &rest).value(), "pw");
  EXPECT_EQ(rest, "next line\n");
  auto huge = ReadFrom(std::string(5000, 'x') + "\n", &rest);
  ASSERT_TRUE(huge.ok());
  // A line longer than 4096 bytes is cut to its first 4096 bytes without an error.
  EXPECT_EQ(huge->size(), 4096u);
}

// The program name the hints print: what the person typed, typeable again.
TEST(InvocationWordTest, Table) {
  // A name the shell would change is wrapped in single quotes, with each inner quote written as
  // '\''; an empty argv[0] falls back to the plain program name.
  const struct {
    std::string argv0, want;
  } cases[] = {
      {"tarnbayd", "tarnbayd"},                        // found through PATH
      {"", "tarnbayd"},                                // no argv[0] at all
      {"build/src/cmd/tarnbayd", "build/src/cmd/tarnbayd"},
      {"./tarnbayd", "./tarnbayd"},
      {"/opt/my files/tarnbayd", "'/opt/my files/tarnbayd'"},
      {"/tmp/it's/tarnbayd", "'/tmp/it'\\''s/tarnbayd'"},
      {"/tmp/$(reboot)/tarnbayd", "'/tmp/$(reboot)/tarnbayd'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv0);
    setInvokedAs(c.argv0);
    EXPECT_EQ(invocationWord(), c.want);
  }
  // The stored name is shared state, so it is reset for later tests.
  setInvokedAs("");
}

// On every synopsis and continuation line the description must start at index 54, after a space at
// index 53, except the service synopsis, which holds no description.
TEST(UsageTextTest, DescriptionsStartInColumn55) {
  std::istringstream in(usageText());
  std::string line;
  int described = 0;
  while (std::getline(in, line)) {
    if (line.rfind("  tarnbayd ", 0) != 0 && line.rfind("    ", 0) != 0) continue;
    ASSERT_GT(line.size(), 54u) << line;
    if (line.rfind("  tarnbayd service", 0) == 0) {
      EXPECT_EQ(line.find("  ", 3), std::string::npos) << "the service synopsis stands alone";
      continue;
    }
    EXPECT_EQ(line[53], ' ') << line;
    EXPECT_NE(line[54], ' ') << line;
    ++described;
  }
  // Ten lines carry descriptions: each synopsis but service's, plus the continuation lines.
  EXPECT_EQ(described, 10);
}

}  // namespace
}  // namespace tb::cmd
