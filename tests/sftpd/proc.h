// Proc: a child program for tests, started without a shell, with its
// standard output and error captured through one pipe and a time limit on
// every wait.
#ifndef TB_TESTS_SFTPD_PROC_H_
#define TB_TESTS_SFTPD_PROC_H_

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace tb::sftpd::testing {

class Proc {
 public:
  Proc(std::vector<std::string> argv, std::vector<std::string> env = {});
  ~Proc();  // kills the child if still running
  Proc(const Proc&) = delete;
  Proc& operator=(const Proc&) = delete;

  // Reads until a line equal to `line` arrives; false on time-out or end.
  bool WaitLine(const std::string& line, std::chrono::milliseconds timeout);
  // Waits for the exit; -1 on time-out (the child is then killed).
  int Wait(std::chrono::milliseconds timeout);
  void Signal(int sig);
  const std::string& output() const { return out_; }
  pid_t pid() const { return pid_; }

 private:
  bool ReadSome(std::chrono::steady_clock::time_point deadline);
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string out_;
  size_t scanned_ = 0;
  bool exited_ = false;
};

// Runs a program to its end and returns its exit code (-1 on time-out);
// `out` receives its output.
int RunProgram(std::vector<std::string> argv, std::string* out, std::chrono::milliseconds timeout,
        std::vector<std::string> env = {});

}  // namespace tb::sftpd::testing

#endif  // TB_TESTS_SFTPD_PROC_H_
