/*
 * Starts a child program with fork and execve, sending its standard output and error into one pipe
 * whose read end the parent keeps. ReadSome appends what arrives to out_ under a deadline;
 * WaitLine scans that buffer line by line from where it last stopped; Wait drains the pipe before
 * reaping the child. The destructor kills and reaps any child that Wait has not reaped.
 */
#include "sftpd/proc.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

extern char** environ;

namespace tb::sftpd::testing {

Proc::Proc(std::vector<std::string> argv, std::vector<std::string> env) {
  int p[2];
  // If the pipe fails, no child starts and fd_ stays -1, so every read returns false at once.
  if (::pipe2(p, O_CLOEXEC) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(p[1], 1);
    ::dup2(p[1], 2);
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    for (auto& e : env) ::putenv(e.data());
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execve(args[0], args.data(), environ);
    ::_exit(127);
  }
  ::close(p[1]);
  fd_ = p[0];
}

Proc::~Proc() {
  if (pid_ > 0 && !exited_) {
    ::kill(pid_, SIGKILL);
    ::kill(pid_, SIGCONT);
    ::waitpid(pid_, nullptr, 0);
  }
  if (fd_ >= 0) ::close(fd_);
}

bool Proc::ReadSome(std::chrono::steady_clock::time_point deadline) {
  // Time left is rounded down to milliseconds, so under 1 ms counts as expired.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0 || fd_ < 0) return false;
  pollfd pfd{fd_, POLLIN, 0};
  if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return false;
  char buf[4096];
  ssize_t n = ::read(fd_, buf, sizeof buf);
  if (n <= 0) return false;
  out_.append(buf, static_cast<size_t>(n));
  return true;
}

bool Proc::WaitLine(const std::string& line, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    size_t nl;
    while ((nl = out_.find('\n', scanned_)) != std::string::npos) {
      bool hit = out_.substr(scanned_, nl - scanned_) == line;
      // Each complete line is compared once; a partial last line waits for more input.
      scanned_ = nl + 1;
      if (hit) return true;
    }
    if (!ReadSome(deadline)) return false;
  }
}

int Proc::Wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Drains output first so a child blocked on a full pipe can still exit.
  while (ReadSome(deadline)) {
  }
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exited_ = true;
      // For example, a child killed by signal 15 gives 143.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      exited_ = true;
      return -1;
    }
    ::usleep(10000);
  }
}

void Proc::Signal(int sig) { ::kill(pid_, sig); }

int RunProgram(std::vector<std::string> argv, std::string* out, std::chrono::milliseconds timeout,
        std::vector<std::string> env) {
  Proc p(std::move(argv), std::move(env));
  int rc = p.Wait(timeout);
  if (out != nullptr) *out = p.output();
  return rc;
}

}  // namespace tb::sftpd::testing
