/*
 * Runs programs through /bin/sh with RunProcess and checks each ProcessEnd kind, its exit code,
 * its ExitText wording and the bytes its sink received. One Waker does two jobs in the stop test:
 * it is the spec's stop, and StopWhenFull raises it once its output is full.
 */
#include "platform/process.h"

#include <gtest/gtest.h>

#include <string_view>
#include <thread>

namespace tb::platform {
namespace {

using std::chrono::milliseconds;

// The launcher's cases on Windows, with a program of their own instead of
// /bin/sh, are in win32_test.cc.
#ifndef _WIN32
ProcessSpec shell(const std::string& script) {
  // Ten seconds is far above what any script here needs, so a hung child fails its own case
  // instead of blocking the run; the time-limit case lowers this limit.
  ProcessSpec s;
  s.program = "/bin/sh";
  s.args = {"-c", script};
  s.limit = milliseconds(10'000);
  return s;
}

TEST(RunProcess, HowProgramsEnd) {
  struct Case {
    const char* name;
    ProcessSpec spec;
    ProcessEnd::How how;
    int exit_code;
    std::string output;
    std::string text;
  };
  ProcessSpec withInput = shell("cat; echo done >&2");
  withInput.input = "from the server\n";
  ProcessSpec withEnv = shell("echo \"$ONLY\"; echo \"${HOME:-none}\"");
  // The list replaces the whole environment, so HOME is unset in the child and ${HOME:-none}
  // prints none.
  withEnv.env = std::vector<std::string>{"ONLY=this"};
  ProcessSpec bare;
  bare.program = "true";
  bare.search_path = true;
  ProcessSpec relative;
  relative.program = "bin/true";
  ProcessSpec missing;
  missing.program = "/nonexistent/program";
  ProcessSpec quick = shell("sleep 30");
  // 200 ms against a 30-second sleep, so the run must end as kTimedOut.
  quick.limit = milliseconds(200);
  const Case cases[] = {
      {"exit status", shell("echo out; exit 3"), ProcessEnd::How::kExited, 3, "out\n", "exit status 3"},
      {"input and both outputs", withInput, ProcessEnd::How::kExited, 0, "from the server\ndone\n", "exit status 0"},
      {"only the given environment", withEnv, ProcessEnd::How::kExited, 0, "this\nnone\n", "exit status 0"},
      {"no input reads as empty", shell("wc -c"), ProcessEnd::How::kExited, 0, "0\n", "exit status 0"},
      {"killed by itself", shell("kill -TERM $$"), ProcessEnd::How::kSignaled, -1, "", "signal: terminated"},
      {"bare name looked up in PATH", bare, ProcessEnd::How::kExited, 0, "", "exit status 0"},
      {"relative path refused", relative, ProcessEnd::How::kNotStarted, -1, "",
       "starting bin/true: program path is not absolute"},
      {"missing program", missing, ProcessEnd::How::kNotStarted, -1, "",
       "starting /nonexistent/program: no such file or directory"},
      {"time limit kills", quick, ProcessEnd::How::kTimedOut, -1, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BoundedOutput out(1024);
    const ProcessEnd end = RunProcess(c.spec, &out);
    EXPECT_EQ(end.how, c.how) << end.error.message();
    // Only exits carry a code; the -1 in the other rows is never compared.
    if (c.how == ProcessEnd::How::kExited) {
      EXPECT_EQ(end.exit_code, c.exit_code);
    }
    EXPECT_EQ(out.text(), c.output);
    // An empty expected text, as in the time-limit row, skips the ExitText check.
    if (!c.text.empty()) {
      EXPECT_EQ(ExitText(end), c.text);
    }
  }
}

// Keeps a bounded output and raises the stop once it is full.
class StopWhenFull final : public OutputSink {
 public:
  StopWhenFull(size_t max, Waker* stop) : out_(max), max_(max), stop_(stop) {}
  void Write(std::string_view bytes) override {
    out_.Write(bytes);
    // The 1000-byte check below shows BoundedOutput keeps at most max bytes, so the size reaches
    // max_ once the output is full.
    if (out_.text().size() == max_) stop_->Raise();
  }
  const std::string& text() const { return out_.text(); }

 private:
  BoundedOutput out_;
  const size_t max_;
  Waker* stop_;
};

TEST(RunProcess, StopKillsTheWholeGroupAndKeepsTheOutputBound) {
  Waker stop;
  ASSERT_TRUE(stop.Valid());
  // The background child holds the output open; only killing the whole
  // group ends the run before the time limit.
  ProcessSpec spec = shell("sleep 60 & yes | head -c 100000; wait");
  // A minute, well past the 20-second bound below, so only the stop can end the run in time.
  spec.limit = milliseconds(60'000);
  spec.stop = &stop;
  StopWhenFull out(1000, &stop);
  const auto started = std::chrono::steady_clock::now();
  const ProcessEnd end = RunProcess(spec, &out);
  EXPECT_EQ(end.how, ProcessEnd::How::kStopped);
  EXPECT_EQ(out.text().size(), 1000u);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

TEST(RunProcess, AProgramThatIgnoresItsInputDoesNotEndTheServer) {
  ProcessSpec spec = shell("exit 0");
  // 4 << 20 is 4 MiB of input, and the script exits without reading it; the run must still end as
  // a plain exit.
  spec.input = std::string(4 << 20, 'x');
  BoundedOutput out(16);
  const ProcessEnd end = RunProcess(spec, &out);
  EXPECT_EQ(end.how, ProcessEnd::How::kExited);
  EXPECT_EQ(end.exit_code, 0);
}

#endif  // !_WIN32

// A zero-length Wait after the Raise still returns true: a raise stays set and is not used up by a
// waiter.
TEST(Waker, RaisedStaysRaisedAndWakesWaiters) {
  Waker w;
  EXPECT_FALSE(w.Raised());
  EXPECT_FALSE(w.Wait(milliseconds(1)));
  std::thread t([&] { w.Raise(); });
  EXPECT_TRUE(w.Wait(milliseconds(10'000)));
  t.join();
  EXPECT_TRUE(w.Raised());
  EXPECT_TRUE(w.Wait(milliseconds(0)));
}

}  // namespace
}  // namespace tb::platform
