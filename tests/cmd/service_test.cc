// The service command end to end against a fake systemctl that records its
// calls, with the unit folder redirected into a temporary folder.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "cmd/commands.h"
#include "cmd/run.h"
#include "platform/posix/systemd.h"

namespace tb::cmd {
namespace {

using testing::Outcome;
using testing::ReadFile;
using testing::RunProgram;
using testing::TempDir;
using testing::WriteFile;

// Records each call as one line in "calls"; is-active prints the content of
// "state" (default inactive); with a file "fail" every other call fails as
// systemctl does without rights.
const char kFakeSystemctl[] =
    "#!/bin/sh\n"
    "d=$(dirname \"$0\")\n"
    "echo \"$*\" >> \"$d/calls\"\n"
    "case \"$*\" in *is-active*) if [ -f \"$d/state\" ]; then cat \"$d/state\"; else echo inactive; fi; exit 3;; esac\n"
    "if [ -f \"$d/fail\" ]; then echo \"Failed to $1 unit: Access denied\" >&2; exit 1; fi\n"
    "exit 0\n";

// Root names a folder relative to the configuration, and SetUp creates that "share" folder in
// work_, so install's configuration check can pass; one FTP server on 2121 is enough for the
// check.
const char kConfig[] = R"({"root": "share", "servers": [{"protocol": "ftp", "port": 2121}]})";

// fake_ holds the fake systemctl and the files it reads and writes ("calls", "state", "fail"),
// units_ stands in for the unit folder, and work_ is the working folder that holds the
// configuration; each test gets three fresh folders.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(fake_.File("systemctl"), kFakeSystemctl);
    // The script must be executable, or the program could not start it as systemctl.
    chmod(fake_.File("systemctl").c_str(), 0755);
    // Both variables are set in the test process before any run, so the program started by
    // RunProgram calls the fake and writes unit files into units_ rather than the real unit
    // folder.
    setenv("TARNBAY_SYSTEMCTL", fake_.File("systemctl").c_str(), 1);
    setenv("TARNBAY_SYSTEMD_DIR", units_.path().c_str(), 1);
    mkdir(work_.File("share").c_str(), 0755);
    WriteFile(work_.File("tarnbay.json"), kConfig);
  }
  // Unset so that tests that run later in the same binary see the environment without the fake.
  void TearDown() override {
    unsetenv("TARNBAY_SYSTEMCTL");
    unsetenv("TARNBAY_SYSTEMD_DIR");
  }
  // Prepends "service", so tests pass only the sub-command and its flags; running in work_ lets a
  // relative -config, or the default tarnbay.json, resolve there.
  Outcome Run(std::vector<std::string> args) {
    args.insert(args.begin(), "service");
    return RunProgram(args, work_.path());
  }
  // Tests compare this with "" to show that no systemctl call was made.
  std::string Calls() { return ReadFile(fake_.File("calls")); }

  TempDir fake_, units_, work_;
};

TEST_F(ServiceTest, UsageAndRefusals) {
  // No arguments and the three help spellings all print the usage on standard output and exit 0.
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"help"}, {"-h"}, {"--help"}}) {
    const Outcome o = Run(args);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, serviceUsage());
    EXPECT_EQ(o.err, "");
  }
  // An unknown sub-command exits 1 and prints the error, a blank line, then the usage on standard
  // error, all before systemctl is touched.
  Outcome o = Run({"frobnicate"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "tarnbayd: unknown service command \"frobnicate\"\n\n" + serviceUsage() + "\n");
  EXPECT_EQ(Calls(), "");

  // A bad flag exits 2, not 1, and the flag parser's message names the sub-command.
  o = Run({"status", "-bogus"});
  EXPECT_EQ(o.status, 2);
  EXPECT_NE(o.err.find("service status"), std::string::npos) << o.err;

  // Names and accounts end up in a file name and a unit file.
  struct Case {
    // The command line after "service".
    std::vector<std::string> args;
    // A part that the error text must contain.
    std::string err;
  } cases[] = {
      {{"install", "-name", "a/../../etc/evil"}, "the service name may hold only letters"},
      {{"install", "-name", ".hidden"}, "must not begin with"},
      {{"status", "-name", ""}, "the service name is empty"},
      {{"install", "-as", "bob\nExecStartPre=/bin/sh"}, "the account name may hold only"},
      {{"install", "-as", std::string(33, 'a')}, "the account name must have"},
      {{"install", "-as", "bob;x"}, "the account name may hold only"},
      {{"install", "-user", "-as", "bob"}, "-as is for a system service"},
      {{"install", "-config", "missing.json"}, "missing.json"},
  };
  // Each refusal exits 1 before any file is written or systemctl is called, which the two checks
  // after the loop confirm.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    o = Run(c.args);
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find(c.err), std::string::npos) << o.err;
  }
  EXPECT_TRUE(units_.List().empty());
  EXPECT_EQ(Calls(), "");
}

TEST_F(ServiceTest, InstallWritesUnitAndEnables) {
  Outcome o = Run({"install"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "Installed the service \"tarnbay\". It starts when the machine boots; to start it now: "
                   "tarnbayd service start\n");
  // Install reloads the manager, then enables the unit, in that order, and does not start it.
  EXPECT_EQ(Calls(), "daemon-reload\nenable tarnbay.service\n");
  const std::string unit = ReadFile(units_.File("tarnbay.service"));
  const char* binary = std::getenv("TB_BINARY");
  char real[4096];
  // The expected program is TB_BINARY when it is set and non-empty, otherwise the built binary,
  // resolved by realpath to an absolute path without links.
  const std::string exe = realpath(binary && *binary ? binary : TB_BUILT_BINARY, real);
  // Every ExecStart word is quoted, and the configuration is named by its absolute path in work_.
  EXPECT_NE(unit.find("ExecStart=\"" + exe + "\" \"run\" \"-config\" \"" + work_.File("tarnbay.json") + "\"\n"),
            std::string::npos)
      << unit;
  EXPECT_NE(unit.find("Description=FTP, FTPS and SFTP file server.\n"), std::string::npos);
  EXPECT_NE(unit.find("Restart=on-failure\n"), std::string::npos);
  EXPECT_NE(unit.find("WantedBy=multi-user.target\n"), std::string::npos);
  // A plain system install has no User= line, so the service runs as root.
  EXPECT_EQ(unit.find("User="), std::string::npos);
  // Confined: the system read-only but for what the server writes (the
  // configuration's folder, the data folder, the shared folder); run as
  // root, it keeps root's powers.
  const std::string w = work_.path();
  EXPECT_NE(unit.find("ProtectSystem=strict\n"), std::string::npos);
  EXPECT_NE(unit.find("NoNewPrivileges=yes\n"), std::string::npos);
  // Three paths stay writable, each with a leading "-" so that systemd ignores a path that does
  // not exist: the configuration's folder w, the data folder w/tarnbay-data and the shared folder
  // w/share.
  EXPECT_NE(unit.find("ReadWritePaths=\"-" + w + "\" \"-" + w + "/tarnbay-data\" \"-" + w + "/share\"\n"),
            std::string::npos)
      << unit;
  // Run as root, the unit sets no capability bound, so root keeps all its powers.
  EXPECT_EQ(unit.find("CapabilityBoundingSet="), std::string::npos);
  // No template marker starting with @TB_ may remain in the written unit.
  EXPECT_EQ(unit.find("@TB_"), std::string::npos) << unit;
  // The warning is expected only when the unit points at the build folder's program rather than at
  // TB_BINARY.
  if (binary == nullptr || *binary == '\0') {
    EXPECT_NE(o.err.find("warning: the service will run the program from the build folder"), std::string::npos)
        << o.err;
  }

  // A second install of the same name is refused and leaves the unit.
  o = Run({"install"});
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("already installed"), std::string::npos) << o.err;
  // The refused second install must leave the existing unit byte for byte.
  EXPECT_EQ(ReadFile(units_.File("tarnbay.service")), unit);

  // Another copy, run by an account; the hint names it.
  o = Run({"install", "-name", "ftp2", "-as", "nobody"});
  ASSERT_EQ(o.status, 0) << o.err;
  // The hint repeats -name ftp2 because the name is not the default one.
  EXPECT_EQ(o.out, "Installed the service \"ftp2\". It starts when the machine boots; to start it now: "
                   "tarnbayd service start -name ftp2\n");
  const std::string ftp2 = ReadFile(units_.File("ftp2.service"));
  EXPECT_NE(ftp2.find("User=nobody\n"), std::string::npos);
  // Running as an account, the service gets CAP_NET_BIND_SERVICE both as an ambient capability and
  // as its only bound, so it can still open ports below 1024.
  EXPECT_NE(ftp2.find("AmbientCapabilities=CAP_NET_BIND_SERVICE\nCapabilityBoundingSet=CAP_NET_BIND_SERVICE\n"),
            std::string::npos)
      << ftp2;

  // With -user the unit goes to default.target, has no confinement lines, and every systemctl call
  // carries --user.
  o = Run({"install", "-name", "mine", "-user"});
  ASSERT_EQ(o.status, 0) << o.err;
  const std::string mine = ReadFile(units_.File("mine.service"));
  EXPECT_NE(mine.find("WantedBy=default.target\n"), std::string::npos);
  EXPECT_EQ(mine.find("ProtectSystem="), std::string::npos);  // a user's manager cannot confine
  EXPECT_NE(Calls().find("--user enable mine.service\n"), std::string::npos) << Calls();
}

TEST_F(ServiceTest, InstallNamesTheConfigurationByItsCleanAbsolutePath) {
  // The service runs from another folder; "." and ".." must not reach it.
  mkdir(work_.File("sub").c_str(), 0755);
  // "./sub/../tarnbay.json" must be written as work_/tarnbay.json, because the service does not
  // start in work_.
  const Outcome o = Run({"install", "-config", "./sub/../tarnbay.json"});
  ASSERT_EQ(o.status, 0) << o.err;
  const std::string unit = ReadFile(units_.File("tarnbay.service"));
  EXPECT_NE(unit.find(" \"run\" \"-config\" \"" + work_.File("tarnbay.json") + "\"\n"), std::string::npos) << unit;
}

TEST_F(ServiceTest, InstallRefusesAConfigurationThatFailsChecking) {
  WriteFile(work_.File("bad.json"), R"({"root": "share", "servers": [{"protocol": "gopher", "port": 70}]})");
  const Outcome o = Run({"install", "-config", "bad.json"});
  EXPECT_EQ(o.status, 1);
  // rfind with position 0 checks a prefix: the error starts with the program name and the
  // configuration's absolute path.
  EXPECT_EQ(o.err.rfind("tarnbayd: " + work_.File("bad.json") + ": ", 0), 0u) << o.err;
  // A configuration that fails checking is refused before any unit is written or systemctl is
  // called.
  EXPECT_TRUE(units_.List().empty());
  EXPECT_EQ(Calls(), "");
}

TEST_F(ServiceTest, ControlAndStatus) {
  // Never installed: status succeeds, the others fail with the hint.
  Outcome o = Run({"status"});
  EXPECT_EQ(o.status, 0);
  // Status with no unit file exits 0 and says so, without calling systemctl.
  EXPECT_EQ(o.out, "The service \"tarnbay\" is not installed.\n");
  o = Run({"start", "-name", "other"});
  EXPECT_EQ(o.status, 1);
  // Start on a missing unit fails with the hint for a system service, again without calling
  // systemctl.
  EXPECT_EQ(o.err, "tarnbayd: the service \"other\" is not installed\n"
                   "(a system service needs an administrator command prompt)\n");
  EXPECT_EQ(Calls(), "");

  ASSERT_EQ(Run({"install"}).status, 0);
  struct Case {
    // sub is the sub-command, state what the fake prints for is-active ("" removes the file, so it
    // prints "inactive"), out the expected output and call the one line the fake should record.
    std::string sub, state, out, call;
  } cases[] = {
      {"status", "", "The service \"tarnbay\" is installed but not running.\n", "is-active tarnbay.service"},
      {"status", "active\n", "The service \"tarnbay\" is running.\n", "is-active tarnbay.service"},
      {"status", "failed\n", "The service \"tarnbay\" is installed but not running.\n", "is-active tarnbay.service"},
      {"status", "activating\n", "The state of the service \"tarnbay\" is unknown.\n", "is-active tarnbay.service"},
      {"start", "", "Started the service \"tarnbay\".\n", "start tarnbay.service"},
      {"stop", "", "Stopped the service \"tarnbay\".\n", "stop tarnbay.service"},
      {"restart", "", "Restarted the service \"tarnbay\".\n", "restart tarnbay.service"},
  };
  // The fake's is-active always exits 3, so the output depends only on the printed state: "active"
  // means running, "inactive" and "failed" mean installed but not running, and "activating" gives
  // an unknown state.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sub + " " + c.state);
    if (c.state.empty()) unlink(fake_.File("state").c_str()); else WriteFile(fake_.File("state"), c.state);
    // Clearing the record makes Calls hold only this run's call.
    unlink(fake_.File("calls").c_str());
    o = Run({c.sub});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(Calls(), c.call + "\n");
  }

  // Without rights systemctl fails: its complaint, then the hint; a user
  // service gets no hint.
  WriteFile(fake_.File("fail"), "");
  o = Run({"start"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "tarnbayd: systemctl start tarnbay.service: Failed to start unit: Access denied\n"
                   "(a system service needs an administrator command prompt)\n");
  // units_ stands for the user unit folder too, so renaming the unit makes -user -name u find an
  // installed unit.
  ASSERT_EQ(rename(units_.File("tarnbay.service").c_str(), units_.File("u.service").c_str()), 0);
  o = Run({"stop", "-user", "-name", "u"});
  EXPECT_EQ(o.status, 1);
  // With --user first, the fake's $1 is "--user", hence "Failed to --user unit"; a user service
  // gets no hint.
  EXPECT_EQ(o.err, "tarnbayd: systemctl --user stop u.service: Failed to --user unit: Access denied\n");
}

TEST_F(ServiceTest, UninstallStopsFirstAndKeepsTheFiles) {
  ASSERT_EQ(Run({"install"}).status, 0);
  unlink(fake_.File("calls").c_str());
  Outcome o = Run({"uninstall"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "Removed the service \"tarnbay\". The configuration and the shared files were left alone.\n");
  // Uninstall stops the service before disabling it, then reloads the manager.
  EXPECT_EQ(Calls(), "stop tarnbay.service\ndisable tarnbay.service\ndaemon-reload\n");
  EXPECT_TRUE(units_.List().empty());
  // Only the unit is removed; the configuration and the shared folder stay in work_.
  EXPECT_EQ(work_.List(), (std::vector<std::string>{"share", "tarnbay.json"}));

  o = Run({"uninstall"});
  // The second uninstall finds no unit and fails.
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("is not installed"), std::string::npos);
}

TEST_F(ServiceTest, FailedEnableLeavesNoUnit) {
  // The fail file makes every call but is-active fail, so enable fails during install.
  WriteFile(fake_.File("fail"), "");
  const Outcome o = Run({"install"});
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("(a system service needs an administrator command prompt)"), std::string::npos);
  // The unit written before enable failed is removed again, so no unit is left behind.
  EXPECT_TRUE(units_.List().empty());
}

TEST(ServiceTextTest, QuotingAndFlags) {
  // A word goes in double quotes so spaces stay inside it.
  EXPECT_EQ(platform::quoteExecWord("/a b/c"), "\"/a b/c\"");
  // Quote and backslash are escaped with a backslash: x"y\z becomes "x\"y\\z".
  EXPECT_EQ(platform::quoteExecWord("x\"y\\z"), "\"x\\\"y\\\\z\"");
  // % and $ are doubled so systemd reads neither a specifier nor a variable.
  EXPECT_EQ(platform::quoteExecWord("50%$HOME"), "\"50%%$$HOME\"");
  // ReadWritePaths= expands specifiers but not variables.
  EXPECT_EQ(platform::quotePathWord("/srv/a b/50%$x\"", true), "\"-/srv/a b/50%%$x\\\"\"");
  EXPECT_EQ(platform::quotePathWord("/srv", false), "\"/srv\"");
  // sameFlags gives the flags to repeat in a hint: nothing for the default name as a system
  // service, " -name ftp2" for another name, " -user" for a user service.
  EXPECT_EQ(sameFlags("tarnbay", false), "");
  EXPECT_EQ(sameFlags("ftp2", false), " -name ftp2");
  EXPECT_EQ(sameFlags("tarnbay", true), " -user");
  const Error e = Error::New(ErrorKind::kPermission, "denied");
  // For a user service (true) the error is returned unchanged.
  EXPECT_EQ(rightsHint(e, true).message(), "denied");
  const Error hinted = rightsHint(e, false);
  EXPECT_EQ(hinted.message(), "denied\n(a system service needs an administrator command prompt)");
  // The hinted error keeps the permission kind and only appends the hint line to the message.
  EXPECT_TRUE(hinted.Is(ErrorKind::kPermission));
}

}  // namespace
}  // namespace tb::cmd
