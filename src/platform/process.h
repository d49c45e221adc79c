// RunProcess: the one launcher for every program the server starts (event
// commands, the service manager's tool). It starts the program directly,
// never through a command interpreter, and waits for it within a time
// limit.
//
// The program gets the given arguments and environment, its standard input
// is the given data (or the null device), and its standard output and
// standard error share one stream copied into `out` in arrival order. No
// other file or socket of the server reaches it. It runs in a group of its
// own (a process group on POSIX, a job on Windows) with default signal
// handling: when the time limit passes or `stop` is raised, the whole group
// is killed. The program is always reaped; after it ends, its output is
// read for at most 2 more seconds (a child it left behind may hold the
// stream open).
//
// Thread-safety: RunProcess may run on many threads at once. A program that
// does not read its input cannot end the server: writing to it fails
// quietly.
#ifndef TB_PLATFORM_PROCESS_H_
#define TB_PLATFORM_PROCESS_H_

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/waker.h"

namespace tb::platform {

// Where a program's output goes. Write is called on the launching thread.
class OutputSink {
 public:
  virtual ~OutputSink() = default;
  virtual void Write(std::string_view bytes) = 0;
};

// An OutputSink that keeps the first `max` bytes and drops the rest.
class BoundedOutput final : public OutputSink {
 public:
  explicit BoundedOutput(size_t max) : max_(max) {}
  void Write(std::string_view bytes) override {
    buf_.append(bytes.substr(0, std::min(bytes.size(), max_ - buf_.size())));
  }
  const std::string& text() const { return buf_; }

 private:
  const size_t max_;
  std::string buf_;
};

struct ProcessSpec {
  // An absolute path; with search_path also a bare name looked up in PATH.
  // It is also the program's first argument.
  std::string program;
  bool search_path = false;
  std::vector<std::string> args;  // the arguments after the first
  // The whole environment, "NAME=value"; none: the server's own.
  std::optional<std::vector<std::string>> env;
  std::optional<std::string> input;  // standard input; none: the null device
  std::chrono::milliseconds limit{30'000};
  const Waker* stop = nullptr;  // raised when the program must be killed
};

struct ProcessEnd {
  enum class How {
    kExited,      // exit_code holds the status
    kSignaled,    // ended by a signal (POSIX) it did not get from us
    kNotStarted,  // error holds the cause
    kTimedOut,    // killed when the limit passed
    kStopped,     // killed because `stop` was raised
  };
  How how = How::kNotStarted;
  int exit_code = -1;
  int signal = 0;
  Error error;
  std::chrono::nanoseconds duration{0};
};

// REQUIRES: out outlives the call.
ProcessEnd RunProcess(const ProcessSpec& spec, OutputSink* out);

// "exit status 3", "signal: killed", or the error of a program that did not
// start: the text of how a program ended.
std::string ExitText(const ProcessEnd& end);

// The server's own environment, "NAME=value" each.
std::vector<std::string> Environment();

}  // namespace tb::platform

#endif  // TB_PLATFORM_PROCESS_H_
