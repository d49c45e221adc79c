// runProgram: starts one program directly (posix_spawn, no command
// interpreter) and waits for it within a time limit.
//
// The program runs in its own process group with default signal handling
// and an empty signal mask. Its standard input is the given data (or
// /dev/null), its standard output and standard error share one pipe copied
// into a capture in arrival order, and no other descriptor of the server
// reaches it. When the time limit passes or the stop descriptor becomes
// readable, the whole process group is killed. The child is always reaped;
// after it ends, its output is read for at most 2 more seconds.
//
// Thread-safety: runProgram may run on many threads at once. The calling
// thread should block SIGPIPE (the runner's threads do) so that a program
// that does not read its input cannot end the server.
#ifndef TB_HOOKS_PROCESS_H_
#define TB_HOOKS_PROCESS_H_

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "hooks/command_values.h"

namespace tb::hooks {

struct Program {
  std::string path;               // absolute; also the first argument
  std::vector<std::string> args;  // the arguments after the first
  std::vector<std::string> env;   // the whole environment, "NAME=value"
  std::optional<std::string> input;  // standard input; none: /dev/null
  std::chrono::milliseconds limit{30'000};
  int stop_fd = -1;  // readable when the program must be killed; -1: none
};

struct ProgramEnd {
  enum class How {
    kExited,      // exit_code holds the status
    kSignaled,    // ended by a signal it did not get from us
    kNotStarted,  // error holds the cause
    kTimedOut,    // killed when the limit passed
    kStopped,     // killed because stop_fd became readable
  };
  How how = How::kNotStarted;
  int exit_code = -1;
  int signal = 0;
  Error error;
  std::chrono::nanoseconds duration{0};
};

// REQUIRES: out outlives the call.
ProgramEnd runProgram(const Program& p, capture* out);

// "exit status 3", "signal: killed": the text of how a program ended.
std::string exitText(const ProgramEnd& end);

}  // namespace tb::hooks

#endif  // TB_HOOKS_PROCESS_H_
