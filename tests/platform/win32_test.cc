// The Windows side of the layer: what only Windows has (the launcher
// without a shell, the read-only attribute, %AppData%, the service
// manager). Runs under Wine in the cross build.
#include <windows.h>
// windows.h names OpenServiceW so; the layer's own is meant here.
#undef OpenService

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "platform/console.h"
#include "platform/file.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "platform/service.h"
#include "platform/system.h"

namespace tb::platform {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// The child program's Windows path (the build gives its path on the build
// machine, which Wine shows as drive Z:).
std::string childPath() {
  // Only a path that starts with '/' is changed. For example, "/b/child" becomes "Z:\b\child"; any
  // other path is returned as it is.
  std::string p = TB_CHILD_PROGRAM;
  if (!p.empty() && p[0] == '/') {
    p = "Z:" + p;
    for (char& c : p) {
      if (c == '/') c = '\\';
    }
  }
  return p;
}

// The strings are the script the child program runs, one word each. A 20-second limit keeps a hung
// child from blocking the test.
ProcessSpec child(std::vector<std::string> script) {
  ProcessSpec s;
  s.program = childPath();
  s.args = std::move(script);
  s.limit = milliseconds(20'000);
  return s;
}

TEST(RunProcessWindows, HowProgramsEnd) {
  struct Case {
    const char* name;
    ProcessSpec spec;
    ProcessEnd::How how;
    int exit_code;
    std::string output;
    std::string text;
  };
  // The expected output holds both the copied input and "done", so both of the child's output
  // streams reach the one sink.
  ProcessSpec withInput = child({"cat", "err", "done"});
  withInput.input = "from the server\n";
  // TEMP is not in the list, and the expected "none" shows the list replaces the whole
  // environment.
  ProcessSpec withEnv = child({"env", "ONLY", "env", "TEMP"});
  withEnv.env = std::vector<std::string>{"ONLY=this", "SYSTEMROOT=C:\\windows"};
  // Spaces, double quotes, a lone backslash and a trailing backslash all have to reach the child
  // as this one string; the row's expected output is the same text followed by a newline.
  ProcessSpec quoted = child({"out", "two words \"quoted\" \\ end\\"});
  ProcessSpec bare;
  bare.program = "hostname";
  bare.search_path = true;
  ProcessSpec relative;
  relative.program = "bin\\true.exe";
  ProcessSpec missing;
  missing.program = "C:\\nonexistent\\program.exe";
  ProcessSpec quick = child({"sleep", "30000"});
  // 300 ms against a 30-second sleep, so the run must end as kTimedOut.
  quick.limit = milliseconds(300);
  // The arguments row leaves its text empty, so ExitText is not checked for it, just as for the
  // time-limit row.
  const Case cases[] = {
      {"exit status", child({"out", "out", "exit", "3"}), ProcessEnd::How::kExited, 3, "out\n", "exit status 3"},
      {"input and both outputs", withInput, ProcessEnd::How::kExited, 0, "from the server\ndone\n", "exit status 0"},
      {"only the given environment", withEnv, ProcessEnd::How::kExited, 0, "this\nnone\n", "exit status 0"},
      {"arguments arrive unchanged", quoted, ProcessEnd::How::kExited, 0, "two words \"quoted\" \\ end\\\n", ""},
      {"no input reads as empty", child({"count"}), ProcessEnd::How::kExited, 0, "0\n", "exit status 0"},
      {"relative path refused", relative, ProcessEnd::How::kNotStarted, -1, "",
       "starting bin\\true.exe: program path is not absolute"},
      {"missing program", missing, ProcessEnd::How::kNotStarted, -1, "",
       "starting C:\\nonexistent\\program.exe: no such file or directory"},
      {"time limit kills", quick, ProcessEnd::How::kTimedOut, -1, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BoundedOutput out(1024);
    const ProcessEnd end = RunProcess(c.spec, &out);
    EXPECT_EQ(end.how, c.how) << end.error.message();
    if (c.how == ProcessEnd::How::kExited) {
      EXPECT_EQ(end.exit_code, c.exit_code);
    }
    EXPECT_EQ(out.text(), c.output);
    if (!c.text.empty()) {
      EXPECT_EQ(ExitText(end), c.text);
    }
  }
  // A bare name is looked up in PATH (Wine's own hostname.exe).
  BoundedOutput out(1024);
  // Run apart from the table because its output is this machine's host name, so only how it ended
  // is checked.
  const ProcessEnd end = RunProcess(bare, &out);
  EXPECT_EQ(end.how, ProcessEnd::How::kExited) << end.error.message();
  EXPECT_EQ(end.exit_code, 0);
}

// Keeps a bounded output and raises the stop once it is full.
class StopWhenFull final : public OutputSink {
 public:
  StopWhenFull(size_t max, Waker* stop) : out_(max), max_(max), stop_(stop) {}
  void Write(std::string_view bytes) override {
    out_.Write(bytes);
    // The 1000-byte check below shows the output keeps at most max bytes, so the size reaches max_
    // once it is full.
    if (out_.text().size() == max_) stop_->Raise();
  }
  const std::string& text() const { return out_.text(); }

 private:
  BoundedOutput out_;
  const size_t max_;
  Waker* stop_;
};

TEST(RunProcessWindows, StopKillsTheWholeTreeAndKeepsTheOutputBound) {
  Waker stop;
  ASSERT_TRUE(stop.Valid());
  // The grandchild holds the output open for a minute; only killing the
  // whole job ends the run before the limit.
  ProcessSpec spec = child({"spawn", "60000", "flood", "100000", "sleep", "60000"});
  // A minute, well past the 20-second bound below, so the end must come from the stop and read
  // kStopped.
  spec.limit = milliseconds(60'000);
  spec.stop = &stop;
  StopWhenFull out(1000, &stop);
  const auto started = std::chrono::steady_clock::now();
  const ProcessEnd end = RunProcess(spec, &out);
  EXPECT_EQ(end.how, ProcessEnd::How::kStopped);
  EXPECT_EQ(out.text().size(), 1000u);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

TEST(RunProcessWindows, InputThatIsNotReadAndOutputLeftOpenByAGrandchild) {
  ProcessSpec ignores = child({"exit", "0"});
  // 4 MiB that the child never reads; the run must still end as an exit with code 0.
  ignores.input = std::string(4 << 20, 'x');
  BoundedOutput out(16);
  ProcessEnd end = RunProcess(ignores, &out);
  EXPECT_EQ(end.how, ProcessEnd::How::kExited);
  EXPECT_EQ(end.exit_code, 0);

  // The program ends at once, its grandchild keeps the output open: the
  // output is waited for at most about 2 seconds more.
  const auto started = std::chrono::steady_clock::now();
  BoundedOutput out2(16);
  // The grandchild would keep the output open for 30 seconds; the 15-second bound below shows the
  // run ends long before that, with the child's own code 4 and its output.
  end = RunProcess(child({"spawn", "30000", "out", "x", "exit", "4"}), &out2);
  EXPECT_EQ(end.how, ProcessEnd::How::kExited);
  EXPECT_EQ(end.exit_code, 4);
  EXPECT_EQ(out2.text(), "x\n");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
}

// Each test gets its own folder, named by process id and test name, so concurrent runs and
// separate tests never share files.
class WindowsFiles : public ::testing::Test {
 protected:
  WindowsFiles() {
    dir_ = fs::temp_directory_path() / ("tbwin-" + std::to_string(::GetCurrentProcessId()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A folder left over from an earlier run with the same name is removed before the test starts.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  ~WindowsFiles() override {
    // Attributes are set back to normal first, because a test that stops early can leave read-only
    // files in the folder.
    for (auto& e : fs::recursive_directory_iterator(dir_)) {
      ::SetFileAttributesW(e.path().c_str(), FILE_ATTRIBUTE_NORMAL);
    }
    fs::remove_all(dir_);
  }
  // Joins a name to the test's folder.
  std::string P(const std::string& rel) const { return (dir_ / rel).string(); }
  // The check also fails the test when the file does not exist.
  bool ReadOnly(const std::string& rel) const {
    const DWORD a = ::GetFileAttributesW((dir_ / rel).c_str());
    EXPECT_NE(a, INVALID_FILE_ATTRIBUTES);
    return (a & FILE_ATTRIBUTE_READONLY) != 0;
  }

  fs::path dir_;
};

TEST_F(WindowsFiles, TheOwnersWriteBitIsTheReadOnlyAttribute) {
  // The owner's write bit 0200 decides: 0644 and 0600 have it and give a writable file, while 0444
  // and 0400 lack it and give a read-only one.
  ASSERT_TRUE(WriteFileAtomic(P("a.json"), "one", 0644).ok());
  EXPECT_FALSE(ReadOnly("a.json"));
  // A read-only file is replaced all the same, and stays read-only when
  // the new mode says so.
  ASSERT_TRUE(WriteFileAtomic(P("a.json"), "two", 0444).ok());
  EXPECT_TRUE(ReadOnly("a.json"));
  ASSERT_TRUE(WriteFileAtomic(P("a.json"), "three", 0400).ok());
  EXPECT_TRUE(ReadOnly("a.json"));
  EXPECT_EQ(ReadFile(P("a.json"), 100).value(), "three");
  ASSERT_TRUE(WriteFileAtomic(P("a.json"), "four", 0600).ok());
  EXPECT_FALSE(ReadOnly("a.json"));

  // The log is still written through its own open handle; only then is it marked read-only.
  auto log = File::OpenAppend(P("ro.log"), 0444);
  ASSERT_TRUE(log.ok()) << log.error().message();
  ASSERT_TRUE(log->WriteAll("x").ok());
  ASSERT_TRUE(log->Close().ok());
  EXPECT_TRUE(ReadOnly("ro.log"));
  // Removed as on POSIX, where a file's own mode does not keep it.
  ASSERT_TRUE(RemoveFile(P("ro.log")).ok());
  EXPECT_TRUE(StatPath(P("ro.log")).error().Is(ErrorKind::kNotFound));
  // Four atomic writes leave just a.json, with no temporary names behind them.
  std::vector<std::string> names = ListNames(dir_.string()).value();
  EXPECT_EQ(names, std::vector<std::string>{"a.json"});
}

TEST_F(WindowsFiles, PathsInBothSeparatorsAndOutsideAscii) {
  // The path mixes '/' and '\' separators and has a folder name outside ASCII, all passed as
  // UTF-8.
  const std::string deep = dir_.string() + "/x\\y/\xc3\xa9t\xc3\xa9";  // "été"
  ASSERT_TRUE(MakeDirs(deep, 0700).ok());
  ASSERT_TRUE(WriteFileAtomic(deep + "\\\xe6\x97\xa5.txt", "data", 0600).ok());
  // Written with a backslash, read back with a slash: both separators name the same file.
  EXPECT_EQ(ReadFile(deep + "/\xe6\x97\xa5.txt", 100).value(), "data");
  EXPECT_EQ(ListNames(deep).value(), std::vector<std::string>{"\xe6\x97\xa5.txt"});
  auto info = StatPath(deep);
  ASSERT_TRUE(info.ok());
  EXPECT_TRUE(info->dir);
  // Text that is not UTF-8 is refused, never cut short.
  auto bad = ReadFile(dir_.string() + "\\bad\xff", 100);
  // The byte \xff can never occur in UTF-8, so the path is refused as an invalid argument.
  EXPECT_TRUE(bad.error().Is(ErrorKind::kInvalidArgument)) << bad.error().message();
  // A device is no regular file.
  EXPECT_TRUE(ReadFile("NUL", 100).error().Is(ErrorKind::kInvalidArgument));
}

TEST(FoldersWindows, ConfigurationFolderIsAppData) {
  auto dir = UserConfigDir();
  ASSERT_TRUE(dir.ok()) << dir.error().message();
  wchar_t appdata[MAX_PATH];
  // On success n is the count of characters copied, without the terminating null, which is what
  // the wstring below takes.
  const DWORD n = ::GetEnvironmentVariableW(L"APPDATA", appdata, MAX_PATH);
  ASSERT_GT(n, 0u);
  // Compared as paths, so a difference only in format does not fail the check.
  EXPECT_EQ(fs::path(*dir), fs::path(std::wstring(appdata, n)));
  auto exe = ExecutablePath();
  ASSERT_TRUE(exe.ok());
  EXPECT_NE(exe->find("platform_test.exe"), std::string::npos) << *exe;
  EXPECT_FALSE(HostName().empty());
}

TEST(FoldersWindows, PathsOfTheDisk) {
  struct Case {
    const char* path;
    const char* parent;
  } cases[] = {
      {"C:\\srv\\tarnbay.json", "C:\\srv"},
      {"C:/srv/tarnbay.json", "C:/srv"},
      {"C:\\tarnbay.json", "C:\\"},
      {"C:/tarnbay.json", "C:\\"},
      {"\\\\server\\share\\tarnbay.json", "\\\\server\\share\\"},
      {"a\\b\\\\", "a"},
      {"tarnbay.json", "."},
  };
  // The table shows how ParentFolder treats separators. It keeps the kind of separator the path
  // used, gives a drive root "C:\" for either kind, keeps a share root whole, drops trailing
  // separators before cutting, and gives "." for a bare name.
  for (const Case& c : cases) EXPECT_EQ(ParentFolder(c.path), c.parent) << c.path;
  EXPECT_EQ(JoinFolder("C:\\srv", "tarnbay-data"), "C:\\srv\\tarnbay-data");
  EXPECT_EQ(JoinFolder("C:\\", "tarnbay"), "C:\\tarnbay");
  // AbsolutePath drops "." and "x/..", and writes backslashes.
  EXPECT_EQ(AbsolutePath("C:/a/./b/../c.json").value(), "C:\\a\\c.json");
  // A relative name is joined to the current folder.
  EXPECT_EQ(AbsolutePath("x.json").value(), JoinFolder(CurrentDir().value(), "x.json"));
}

TEST(ConsoleWindows, CtrlCIsAStopRequest) {
  // In a program of its own: the console it makes for the purpose must not
  // outlive the test (the launcher's job ends it).
  BoundedOutput out(100);
  // The child in "ctrl-c" mode must print "stopped" and exit with code 0.
  const ProcessEnd end = RunProcess(child({"ctrl-c"}), &out);
  EXPECT_EQ(end.how, ProcessEnd::How::kExited) << end.error.message();
  EXPECT_EQ(end.exit_code, 0);
  EXPECT_EQ(out.text(), "stopped\n");
}

// Waits until the file holds the text (the service writes it from its own
// process).
bool fileBecomes(const std::string& path, const std::string& text) {
  // Polls every 50 ms for up to 30 seconds. On timeout the failure shows what the file last held,
  // or the read error.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    auto got = ReadFile(path, 1000);
    if (got.ok() && *got == text) return true;
    if (std::chrono::steady_clock::now() >= until) {
      ADD_FAILURE() << path << " holds " << (got.ok() ? *got : got.error().message());
      return false;
    }
    std::this_thread::sleep_for(milliseconds(50));
  }
}

TEST(ServiceWindows, InstallStartStatusStopRestartUninstall) {
  // The process id in the name keeps concurrent runs from reaching each other's service.
  const std::string name = "tbtest" + std::to_string(::GetCurrentProcessId());
  const std::string notes = (fs::temp_directory_path() / (name + ".log")).string();
  (void)RemoveFile(notes);
  // The variable names the child program, whose notes lines the checks below expect.
  ASSERT_EQ(::_putenv_s("TARNBAY_SERVICE_PROGRAM", childPath().c_str()), 0);
  ServiceDefinition def;
  def.Name = name;
  def.DisplayName = name + " file server";
  def.Description = "FTP, FTPS and SFTP file server.";
  // The child records each start and stop as a line in the notes file.
  def.Arguments = {"service", name, notes};
  auto svc = OpenService(def);
  ASSERT_TRUE(svc.ok()) << svc.error().message();
  Service& s = **svc;

  // Before Install, both Status and Start report kNotInstalled; a second Install reports kExists.
  EXPECT_TRUE(s.Status().error().Is(ErrorKind::kNotInstalled));
  EXPECT_TRUE(s.Start().Is(ErrorKind::kNotInstalled));
  ASSERT_TRUE(s.Install().ok());
  EXPECT_TRUE(s.Install().Is(ErrorKind::kExists));
  EXPECT_EQ(s.Status().value(), ServiceState::kStopped);

  ASSERT_TRUE(s.Start().ok());
  EXPECT_EQ(s.Status().value(), ServiceState::kRunning);
  EXPECT_TRUE(fileBecomes(notes, "started\n"));
  ASSERT_TRUE(s.Restart().ok());
  EXPECT_EQ(s.Status().value(), ServiceState::kRunning);
  // A restart adds a stop line and then a start line.
  EXPECT_TRUE(fileBecomes(notes, "started\nstopped\nstarted\n"));
  ASSERT_TRUE(s.Stop().ok());
  EXPECT_EQ(s.Status().value(), ServiceState::kStopped);
  EXPECT_TRUE(fileBecomes(notes, "started\nstopped\nstarted\nstopped\n"));

  // After Uninstall, Status reports kNotInstalled again.
  ASSERT_TRUE(s.Uninstall().ok());
  EXPECT_TRUE(s.Status().error().Is(ErrorKind::kNotInstalled));
  (void)RemoveFile(notes);
}

TEST(ServiceWindows, AccountsAreRefused) {
  // A user service with no account and a system service with a named account are both refused,
  // with the same message.
  for (bool user : {true, false}) {
    ServiceDefinition def;
    def.Name = "tarnbay";
    def.UserService = user;
    def.Account = user ? "" : "someone";
    auto svc = OpenService(def);
    ASSERT_FALSE(svc.ok());
    EXPECT_EQ(svc.error().message(),
              "-user and -as are not available on Windows; choose the service account in the Services console");
  }
  ServiceDefinition bad;
  // A backslash in the name is refused as an invalid argument.
  bad.Name = "a\\b";
  EXPECT_TRUE(OpenService(bad).error().Is(ErrorKind::kInvalidArgument));
}

}  // namespace
}  // namespace tb::platform
