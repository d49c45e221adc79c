/*
 * Runs the program under test and other tools as child processes for end-to-end tests. Daemon
 * forks the binary with standard input from /dev/null, standard output into a pipe and standard
 * error into a temporary file. A reader thread splits the pipe into lines_ and wakes WaitLine
 * through cv_. Wait reaps the child once and joins the reader; the destructor kills a child not
 * yet reaped. RunTool instead runs a program to its end with all three streams in temporary files.
 */
#include "integration/daemon.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace tb::integration {

namespace {

std::string readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// mkstemp creates the file; the child later opens it without O_CREAT, so it must already exist.
std::string tempName(const char* what) {
  const char* base = std::getenv("TMPDIR");
  std::string t = std::string(base && *base ? base : "/tmp") + "/tbint-" + what + "-XXXXXX";
  const int fd = mkstemp(t.data());
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  close(fd);
  return t;
}

// Polls every 10 ms; past the limit the child is killed and reaped, giving -1, as does death by a
// signal.
int waitFor(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int ws = 0;
  for (;;) {
    const pid_t r = waitpid(pid, &ws, WNOHANG);
    if (r == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &ws, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
}

}  // namespace

std::string Binary() {
  const char* b = std::getenv("TB_BINARY");
  return b && *b ? b : TB_BINARY_DEFAULT;
}

// Port 0 lets the kernel pick a free port, which getsockname then reports.
PortHolder::PortHolder(int port) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 4) != 0) {
    throw std::runtime_error("cannot hold port " + std::to_string(port));
  }
  socklen_t len = sizeof a;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
}

PortHolder::~PortHolder() { close(fd_); }

// The socket closes when the temporary holder goes, so the number is only free, not reserved, when
// returned.
int FreePort() { return PortHolder().port(); }

Daemon::Daemon(const std::vector<std::string>& args, const std::string& cwd, Output output, int max_fds) {
  err_path_ = tempName("err");
  int p[2];
  // Both ends are close-on-exec; dup2 onto descriptor 1 clears that flag, so only standard output
  // survives into the program.
  if (pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // A 4096-byte pipe fills quickly so an unread output blocks the child soon; a failure to resize
  // is ignored.
  if (output == Output::kUnread) (void)fcntl(p[1], F_SETPIPE_SZ, 4096);
  // argv is built before fork, so the child only makes system calls.
  std::vector<std::string> argv_s = {Binary()};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    const int in = open("/dev/null", O_RDONLY);
    const int err = open(err_path_.c_str(), O_WRONLY | O_TRUNC);
    // Exit status 127 marks a failed setup or exec in the child.
    if (in < 0 || err < 0 || chdir(cwd.c_str()) != 0) _exit(127);
    dup2(in, 0);
    dup2(p[1], 1);
    dup2(err, 2);
    if (max_fds > 0) {
      // Soft and hard limits alike, so the program cannot raise its own limit.
      const rlimit rl{static_cast<rlim_t>(max_fds), static_cast<rlim_t>(max_fds)};
      if (setrlimit(RLIMIT_NOFILE, &rl) != 0) _exit(127);
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  // Closing the parent's write end lets the reader see end of file once the child's copies are
  // gone.
  close(p[1]);
  out_ = p[0];
  if (output == Output::kRead) ReadOutput();
}

void Daemon::ReadOutput() {
  // A second call does nothing.
  if (reader_.joinable()) return;
  reader_ = std::thread([this] {
    std::string pending;
    char buf[4096];
    for (;;) {
      const ssize_t n = read(out_, buf, sizeof buf);
      // End of file (0) and a read error (-1) both end the loop.
      if (n <= 0) break;
      pending.append(buf, static_cast<size_t>(n));
      size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        std::lock_guard<std::mutex> l(mu_);
        lines_.push_back(pending.substr(0, nl));
        pending.erase(0, nl + 1);
        cv_.notify_all();
      }
    }
    std::lock_guard<std::mutex> l(mu_);
    // Text after the last newline is kept as a final line.
    if (!pending.empty()) lines_.push_back(pending);
    eof_ = true;
    cv_.notify_all();
  });
}

Daemon::~Daemon() {
  if (!reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  // The join waits for end of file on the pipe, which follows the kill and reap above.
  if (reader_.joinable()) reader_.join();
  close(out_);
  unlink(err_path_.c_str());
}

bool Daemon::WaitLine(const std::function<bool(const std::string&)>& pred, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> l(mu_);
  // seen persists across wakeups, so each line is tested only once. A match leaves seen on that
  // line, while end of output leaves it at the end, so only a real match returns true.
  size_t seen = 0;
  return cv_.wait_for(l, limit, [&] {
    for (; seen < lines_.size(); ++seen) {
      if (pred(lines_[seen])) return true;
    }
    return eof_;
  }) && seen < lines_.size();
}

bool Daemon::WaitEvent(const std::string& event, std::chrono::milliseconds limit) {
  return WaitLine(
      [&](const std::string& line) {
        // Parsing without exceptions turns a non-JSON line into a value that is not an object.
        auto j = nlohmann::json::parse(line, nullptr, false);
        return j.is_object() && j.value("msg", "") == event;
      },
      limit);
}

void Daemon::Signal(int sig) { kill(pid_, sig); }

// The first call reaps and caches the status; later calls return it at once.
int Daemon::Wait(std::chrono::milliseconds limit) {
  if (!reaped_) {
    status_ = waitFor(pid_, limit);
    reaped_ = true;
    if (reader_.joinable()) reader_.join();
  }
  return status_;
}

std::vector<std::string> Daemon::Lines() {
  std::lock_guard<std::mutex> l(mu_);
  return lines_;
}

std::string Daemon::Err() { return readAll(err_path_); }

// The input goes through a file as standard input; execvp searches PATH, and all three files are
// removed after reading.
Ran RunTool(const std::vector<std::string>& argv_in, const std::string& input) {
  const std::string out_path = tempName("out"), err_path = tempName("err"), in_path = tempName("in");
  std::ofstream(in_path, std::ios::binary) << input;
  std::vector<std::string> argv_s = argv_in;
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int in = open(in_path.c_str(), O_RDONLY);
    const int out = open(out_path.c_str(), O_WRONLY | O_TRUNC);
    const int err = open(err_path.c_str(), O_WRONLY | O_TRUNC);
    if (in < 0 || out < 0 || err < 0) _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  Ran r;
  r.status = waitFor(pid, std::chrono::seconds(60));
  r.out = readAll(out_path);
  r.err = readAll(err_path);
  unlink(out_path.c_str());
  unlink(err_path.c_str());
  unlink(in_path.c_str());
  return r;
}

Ran Curl(const std::vector<std::string>& more) {
  std::vector<std::string> args = {"curl", "-sS", "--max-time", "20", "--noproxy", "*"};
  args.insert(args.end(), more.begin(), more.end());
  return RunTool(args);
}

bool Eventually(const std::function<bool()>& cond, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // One last check after the deadline, so a condition that came true during the final sleep still
  // counts.
  return cond();
}

}  // namespace tb::integration
