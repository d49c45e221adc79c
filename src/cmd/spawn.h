// runCaptured: starts a program directly (no command interpreter) with
// standard input from /dev/null and standard output and error captured
// together, and waits for it within a time limit (then kills it). Used for
// systemctl. Thread-safe.
#ifndef TB_CMD_SPAWN_H_
#define TB_CMD_SPAWN_H_

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"

namespace tb::cmd {

struct Captured {
  int status = -1;     // exit status; -1 when ended by a signal
  std::string output;  // at most kMaxCaptured bytes, the rest is dropped
};

constexpr size_t kMaxCaptured = 64 * 1024;

// argv[0] is the program: a path, or a name looked up in PATH.
// REQUIRES: !argv.empty().
Result<Captured> runCaptured(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

}  // namespace tb::cmd

#endif  // TB_CMD_SPAWN_H_
