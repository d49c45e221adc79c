/*
 * Tests the command Runner, which starts configured programs for log entries that match their
 * events. Each test writes small shell scripts into a fresh temporary folder, starts a runner that
 * logs to a capture handler, configures commands and delivers entries. It then reads the files the
 * scripts wrote and the command_done, command_failed and command_dropped records. Start must come
 * before Configure or Deliver, and TearDown closes any runner with zero grace before removing the
 * folder. The tests rely on POSIX calls, /bin/sh and /proc.
 */
#include "hooks/runner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

namespace tb::hooks {
namespace {

using std::chrono::milliseconds;

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tb-hooks-XXXXXX";
    // mkdtemp fills in the XXXXXX in place, so tmpl then holds the created path.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // Zero grace, so any program still running is stopped before its folder is removed.
    if (runner_) runner_->Close(milliseconds(0));
    std::filesystem::remove_all(dir_);
  }

  // Replaces runner_. In the failure-case loop the previous runner has already been closed.
  void Start(RunnerOptions o = {}) { runner_ = newRunner(log::Logger(capture_), o); }

  // Writes an executable shell script; "DIR" in the body is the temp folder.
  std::string Script(const std::string& name, const std::string& body) {
    std::string text = "#!/bin/sh\n" + body;
    // Every DIR is replaced, for example "DIR/args" becomes "<dir_>/args".
    for (size_t at; (at = text.find("DIR")) != std::string::npos;) text.replace(at, 3, dir_);
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << text;
    // Mode 0755 so the runner can execute the script.
    chmod(path.c_str(), 0755);
    return path;
  }

  std::string Read(const std::string& name) const {
    std::ifstream in(dir_ + "/" + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool Exists(const std::string& name) const { return std::filesystem::exists(dir_ + "/" + name); }

  // Polls every 10 ms and returns false once the limit passes.
  bool WaitFor(std::function<bool()> cond, milliseconds limit = milliseconds(10000)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(milliseconds(10));
    }
    return true;
  }
  bool WaitEvents(const char* name, size_t n, milliseconds limit = milliseconds(10000)) {
    return WaitFor([&] { return capture_->Count(name) >= n; }, limit);
  }
  // Reads a copy: the runner may still be logging.
  std::optional<log::Record> First(const char* event) const {
    for (log::Record& r : capture_->Records()) {
      // Takes the first record with that message, in logging order.
      if (r.message == event) return std::move(r);
    }
    return std::nullopt;
  }
  std::string Attr(const char* event, const char* key) const {
    const std::optional<log::Record> r = First(event);
    if (!r) return "<no record>";
    const log::Value* v = log::FindAttr(*r, key);
    return v == nullptr ? "<absent>" : log::ValueText(*v);
  }

  static config::CommandConfig Command(std::string name, std::string path, std::vector<std::string> events,
                                       std::vector<std::string> args = {}) {
    config::CommandConfig c;
    c.Name = std::move(name);
    c.Path = std::move(path);
    c.Events = events;
    // Args is only set when some are given, so an empty list keeps the config's default.
    if (!args.empty()) c.Args = args;
    return c;
  }
  static logbuf::Entry Entry(std::string event, std::vector<log::Attr> attrs = {}, uint64_t id = 7) {
    logbuf::Entry e;
    e.ID = id;
    // Offset 0, so TARNBAY_TIME comes out in UTC with a Z suffix.
    e.Time = Timestamp{SysTime(std::chrono::seconds(1772456709)), 0};
    e.Level = "INFO";
    e.Event = std::move(event);
    e.Attrs = logbuf::Attrs::FromLogged(std::move(attrs));
    return e;
  }

  std::string dir_;
  std::shared_ptr<log::CaptureHandler> capture_ = std::make_shared<log::CaptureHandler>();
  std::shared_ptr<Runner> runner_;
};

// Cuts at each NUL. Text after the last NUL is dropped, which matches printf '%s\0' ending every
// value with a NUL.
std::vector<std::string> SplitNul(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\0') {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

TEST_F(RunnerTest, HostileEventDataReachesTheProgramOnlyAsWholeValues) {
  // The value mixes spaces, both quote kinds, command substitutions, a newline and two high bytes.
  // The pwned marker files would appear only if a shell evaluated it.
  const std::string hostile = "/in/a b \"q\" 'x' $(touch " + dir_ + "/pwned) `touch " + dir_ +
                              "/pwned2`;\nline2 \xff\xfe end";
  // The script writes its arguments NUL-separated, its whole environment and its stdin into files,
  // then prints a line padded with spaces.
  const std::string path = Script("show.sh",
                                  "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > DIR/args\n"
                                  "env -0 > DIR/env\n"
                                  "cat > DIR/stdin\n"
                                  "echo '  hello from the program  '\n");
  // A preset TARNBAY_USER must be replaced by the entry's value, while an unrelated variable must
  // pass through.
  setenv("TARNBAY_USER", "forged", 1);
  setenv("TB_HOOKS_TEST_MARK", "kept", 1);
  Start();
  // {path} and {user} become whole values. "--file={path}" stays literal because only a
  // whole-argument placeholder is replaced. {ip} yields the remote address without brackets or
  // port, and "{}" is left as it is.
  config::CommandConfig c = Command("show", path, {"upload"}, {"{path}", "{user}", "--file={path}", "{ip}", "{}"});
  c.Stdin = true;
  runner_->Configure({c});
  const logbuf::Entry e = Entry("upload", {log::Str("user", "anna"), log::Str("path", hostile),
                                           log::Str("remote", "[2001:db8::1]:22"), log::Int("bytes", 5)});
  runner_->Deliver(e);
  ASSERT_TRUE(WaitEvents("command_done", 1));
  // Unset right after the run so later tests do not see them.
  unsetenv("TARNBAY_USER");
  unsetenv("TB_HOOKS_TEST_MARK");

  EXPECT_EQ(SplitNul(Read("args")),
            (std::vector<std::string>{hostile, "anna", "--file={path}", "2001:db8::1", "{}"}));
  const std::vector<std::string> env = SplitNul(Read("env"));
  auto has = [&](const std::string& kv) { return std::find(env.begin(), env.end(), kv) != env.end(); };
  EXPECT_TRUE(has("TARNBAY_PATH=" + hostile));
  EXPECT_TRUE(has("TARNBAY_USER=anna"));
  EXPECT_FALSE(has("TARNBAY_USER=forged"));
  // TARNBAY_TARGET is present but empty, because the entry has no such attribute.
  EXPECT_TRUE(has("TARNBAY_TARGET="));
  EXPECT_TRUE(has("TARNBAY_SIZE=5"));
  EXPECT_TRUE(has("TARNBAY_TIME=2026-03-02T13:05:09Z"));
  EXPECT_TRUE(has("TB_HOOKS_TEST_MARK=kept"));
  // Stdin is set, so the program reads the entry's JSON.
  EXPECT_EQ(Read("stdin"), logbuf::ToJson(e));
  EXPECT_FALSE(Exists("pwned"));
  EXPECT_FALSE(Exists("pwned2"));

  EXPECT_EQ(Attr("command_done", "name"), "show");
  EXPECT_EQ(Attr("command_done", "event"), "upload");
  EXPECT_EQ(Attr("command_done", "exit"), "0");
  // The captured output is trimmed of the surrounding spaces and the newline.
  EXPECT_EQ(Attr("command_done", "output"), "hello from the program");
  EXPECT_NE(Attr("command_done", "duration_ms"), "<absent>");
  const std::optional<log::Record> r = First("command_done");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->level, log::Level::kInfo);
  // The first three attributes come in the order name, event, duration_ms.
  ASSERT_GE(r->attrs.size(), 3u);
  EXPECT_EQ(r->attrs[0].key, "name");
  EXPECT_EQ(r->attrs[1].key, "event");
  EXPECT_EQ(r->attrs[2].key, "duration_ms");
}

TEST_F(RunnerTest, RunsOncePerMatchingEntryAndNeverForItsOwnEvents) {
  const std::string path = Script("count.sh", "echo \"$TARNBAY_EVENT\" >> DIR/runs\n");
  Start();
  // Delivered before any Configure, so nothing runs for it.
  runner_->Deliver(Entry("upload"));  // no commands configured yet
  config::CommandConfig off = Command("off", path, {"upload"});
  off.Disabled = true;
  // The filter lists upload with spaces plus the runner's own three event names.
  runner_->Configure({Command("count", path, {" upload ", "command_done", "command_failed", "command_dropped"}), off});
  for (const char* ev : {"command_done", "command_failed", "command_dropped", "login", "upload"}) {
    runner_->Deliver(Entry(ev));
  }
  ASSERT_TRUE(WaitEvents("command_done", 1));
  runner_->Close(milliseconds(3000));
  // Exactly one run: the runner's own events are skipped even when listed, login is not listed,
  // and the disabled command never runs.
  EXPECT_EQ(Read("runs"), "upload\n");
  EXPECT_EQ(capture_->Count("command_done"), 1u);
}

TEST_F(RunnerTest, ReportsFailuresWithExitCodeAndCause) {
  struct Case {
    const char* name;
    std::string path;
    const char* exit;
    const char* error;  // a part of the error text
    const char* output;
  } cases[] = {
      {"exit3", Script("exit3.sh", "echo 'bad thing' >&2\nexit 3\n"), "3", "exit status 3", "bad thing"},
      {"missing", dir_ + "/no/such/program", "-1", "no such file or directory", "<absent>"},
      {"signal", Script("signal.sh", "kill -9 $$\n"), "-1", "signal: killed", "<absent>"},
      {"not executable", dir_ + "/args", "-1", "permission denied", "<absent>"},
      {"relative", "exit3.sh", "-1", "program path is not absolute", "<absent>"},
  };
  // A plain file with no execute bit, for the "not executable" case.
  std::ofstream(dir_ + "/args") << "not a program";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared per case so First finds this case's record. Each case gets its own runner.
    capture_->Clear();
    Start();
    runner_->Configure({Command(c.name, c.path, {"upload"})});
    runner_->Deliver(Entry("upload"));
    ASSERT_TRUE(WaitEvents("command_failed", 1));
    runner_->Close(milliseconds(3000));
    const std::optional<log::Record> r = First("command_failed");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->level, log::Level::kWarn);
    EXPECT_EQ(Attr("command_failed", "name"), c.name);
    EXPECT_EQ(Attr("command_failed", "exit"), c.exit);
    EXPECT_NE(Attr("command_failed", "error").find(c.error), std::string::npos) << Attr("command_failed", "error");
    EXPECT_EQ(Attr("command_failed", "output"), c.output);
  }
}

TEST_F(RunnerTest, ClientValueThatWouldBeAnOptionIsNotStarted) {
  const std::string path = Script("notify.sh", "printf '%s\\n' \"$@\" >> DIR/ran\n");
  Start();
  runner_->Configure({Command("notify", path, {"login_failed"}, {"--subject", "{user}"})});
  // The value begins with "--", so putting it in place of {user} would make it look like an
  // option.
  runner_->Deliver(Entry("login_failed", {log::Str("user", "--output=/tmp/x"), log::Str("remote", "192.0.2.7:5000")}));
  ASSERT_TRUE(WaitEvents("command_failed", 1));
  const std::optional<log::Record> r = First("command_failed");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->level, log::Level::kWarn);
  EXPECT_EQ(Attr("command_failed", "name"), "notify");
  EXPECT_EQ(Attr("command_failed", "event"), "login_failed");
  EXPECT_EQ(Attr("command_failed", "exit"), "-1");
  EXPECT_NE(Attr("command_failed", "duration_ms"), "<absent>");
  // The error names the argument by position and placeholder.
  EXPECT_NE(Attr("command_failed", "error").find("argument 2 ({user})"), std::string::npos)
      << Attr("command_failed", "error");

  // The same command runs for a value that is no option.
  runner_->Deliver(Entry("login_failed", {log::Str("user", "anna")}));
  ASSERT_TRUE(WaitEvents("command_done", 1));
  runner_->Close(milliseconds(3000));
  // The second run passes "--subject" and "anna" as two separate arguments.
  EXPECT_EQ(Read("ran"), "--subject\nanna\n");
  EXPECT_EQ(capture_->Count("command_failed"), 1u);
}

TEST_F(RunnerTest, OutputIsCutTo1024Bytes) {
  // 10,000 x characters and a newline; only the first 1024 bytes are kept.
  const std::string path = Script("loud.sh", "head -c 10000 /dev/zero | tr '\\000' x\necho\n");
  Start();
  runner_->Configure({Command("loud", path, {"upload"})});
  runner_->Deliver(Entry("upload"));
  ASSERT_TRUE(WaitEvents("command_done", 1));
  EXPECT_EQ(Attr("command_done", "output"), std::string(1024, 'x'));
}

TEST_F(RunnerTest, TimeLimitKillsTheWholeProcessGroup) {
  // Starts a background sleep, writes its pid, then sleeps in the foreground as well.
  const std::string path = Script("slow.sh", "sleep 60 &\necho $! > DIR/child\nsleep 60\n");
  Start();
  config::CommandConfig c = Command("slow", path, {"upload"});
  c.TimeoutSeconds = 1;
  runner_->Configure({c});
  const auto start = std::chrono::steady_clock::now();
  runner_->Deliver(Entry("upload"));
  ASSERT_TRUE(WaitEvents("command_failed", 1));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, milliseconds(1000));
  EXPECT_LT(took, milliseconds(3000));
  EXPECT_EQ(Attr("command_failed", "exit"), "-1");
  EXPECT_EQ(Attr("command_failed", "error"), "timed out after 1s and was killed");
  // The pid of the background sleep, which belongs to the same process group as the script.
  const pid_t child = std::stoi(Read("child"));
  // Gone, or a zombie waiting for whoever adopted it.
  auto dead = [&] {
    std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
    std::string pid, comm, state;
    // The third field of /proc/<pid>/stat is the state. An unreadable file means the process is
    // gone, and "Z" means a zombie.
    return !(stat >> pid >> comm >> state) || state == "Z";
  };
  EXPECT_TRUE(WaitFor(dead, milliseconds(3000))) << "background child survived";
}

TEST_F(RunnerTest, ProgramGetsNoDescriptorOfTheServerAndIsReaped) {
  // A descriptor the server opened without close-on-exec.
  const int leaky = open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  // A second copy at 57, well above the usual descriptor numbers, again without close-on-exec.
  ASSERT_GE(dup2(leaky, 57), 0);
  const std::string path = Script("fds.sh", "ls /proc/self/fd > DIR/fds\ncat > DIR/stdin\n");
  Start();
  runner_->Configure({Command("fds", path, {"upload"})});
  runner_->Deliver(Entry("upload"));
  ASSERT_TRUE(WaitEvents("command_done", 1));
  runner_->Close(milliseconds(3000));
  close(57);
  close(leaky);
  // 0, 1, 2 and the folder ls reads; nothing of ours.
  std::istringstream in(Read("fds"));
  std::vector<int> fds;
  for (int fd; in >> fd;) fds.push_back(fd);
  // Descriptor 3 is the directory ls opens to list itself.
  EXPECT_EQ(fds, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(Read("stdin"), "");  // without Stdin the input is empty
  int status;
  // waitpid(-1, ..., WNOHANG) fails with ECHILD only when this process has no child at all, so the
  // program was reaped.
  EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(RunnerTest, ProgramIgnoringALargeInputDoesNotHurtTheServer) {
  const std::string path = Script("deaf.sh", "exit 0\n");
  Start();
  config::CommandConfig c = Command("deaf", path, {"upload"});
  c.Stdin = true;
  runner_->Configure({c});
  // 4 << 20 = 4,194,304 bytes of stdin that the script never reads; the run must still end as
  // command_done.
  runner_->Deliver(Entry("upload", {log::Str("note", std::string(4 << 20, 'p'))}));
  ASSERT_TRUE(WaitEvents("command_done", 1));
}

TEST_F(RunnerTest, FullQueueDropsJobsAndReportsThemTogether) {
  // Each job marks its start with started.<id>, then sleeps far past the test.
  const std::string path = Script("busy.sh", "touch DIR/started.$TARNBAY_ID\nsleep 60\n");
  RunnerOptions o;
  // One worker, a queue of two and drop reports every 300 ms.
  o.workers = 1;
  o.queue = 2;
  o.drop_report = milliseconds(300);
  Start(o);
  runner_->Configure({Command("busy", path, {"upload"})});
  runner_->Deliver(Entry("upload", {}, 1));
  ASSERT_TRUE(WaitFor([&] { return Exists("started.1"); }));
  // Job 1 is running, so ids 2 and 3 fill the queue and ids 4 and 5 are dropped: count 2.
  for (uint64_t id = 2; id <= 5; ++id) runner_->Deliver(Entry("upload", {}, id));
  EXPECT_EQ(capture_->Count("command_dropped"), 0u);  // Deliver never logs
  ASSERT_TRUE(WaitEvents("command_dropped", 1));
  EXPECT_EQ(Attr("command_dropped", "count"), "2");
  EXPECT_EQ(Attr("command_dropped", "reason"), "queue is full");
  runner_->Close(milliseconds(0));
  // The running program was killed; the queued jobs were skipped.
  EXPECT_EQ(capture_->Count("command_failed"), 1u);
  EXPECT_EQ(Attr("command_failed", "error"), "killed because the program is stopping");
  EXPECT_FALSE(Exists("started.2"));
}

TEST_F(RunnerTest, CloseLetsQuickJobsFinishAndKillsSleepersAfterTheGrace) {
  // The quick job ends after 0.3 s. The sleeper execs sleep, so the process killed is the sleep
  // itself.
  const std::string quick = Script("quick.sh", "sleep 0.3\necho done\n");
  const std::string sleeper = Script("sleeper.sh", "touch DIR/sleeping\nexec sleep 60\n");
  Start();
  runner_->Configure({Command("quick", quick, {"upload"}), Command("sleeper", sleeper, {"upload"})});
  runner_->Deliver(Entry("upload"));
  ASSERT_TRUE(WaitFor([&] { return Exists("sleeping"); }));
  const auto start = std::chrono::steady_clock::now();
  runner_->Close(milliseconds(1500));
  const auto took = std::chrono::steady_clock::now() - start;
  // Close waited about the whole 1.5 s grace before killing the sleeper, and finished well under 3
  // s.
  EXPECT_GE(took, milliseconds(1400));
  EXPECT_LT(took, milliseconds(3000));
  EXPECT_EQ(Attr("command_done", "name"), "quick");
  EXPECT_EQ(Attr("command_failed", "name"), "sleeper");
  EXPECT_EQ(Attr("command_failed", "exit"), "-1");
  EXPECT_EQ(Attr("command_failed", "error"), "killed because the program is stopping");
  // Closed: nothing more is run.
  runner_->Deliver(Entry("upload"));
  runner_->Close(milliseconds(0));
  // The delivery after Close ran nothing; the one command_done is still the quick job's.
  EXPECT_EQ(capture_->Count("command_done"), 1u);
}

}  // namespace
}  // namespace tb::hooks
