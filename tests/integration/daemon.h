// Test harness for end-to-end runs: the built tarnbayd as a child process
// whose standard output is read line by line as it runs, free loopback
// ports, and programs (curl) run to completion with their output.
#ifndef TB_TESTS_INTEGRATION_DAEMON_H_
#define TB_TESTS_INTEGRATION_DAEMON_H_

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tb::integration {

// The program under test: $TB_BINARY, else the one of this build.
std::string Binary();

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

// A socket listening on 127.0.0.1:port (0: any) until the object goes.
class PortHolder {
 public:
  explicit PortHolder(int port = 0);
  ~PortHolder();
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A running tarnbayd. Standard output is collected line by line by a reader
// thread; standard error goes to a file read at the end. The process is
// killed when the object goes while it still runs.
class Daemon {
 public:
  // max_fds > 0 starts the program with that descriptor limit, soft and
  // hard alike. kUnread leaves standard output in a pipe of one page that nobody reads
  // until ReadOutput.
  enum class Output { kRead, kUnread };

  Daemon(const std::vector<std::string>& args, const std::string& cwd, Output output = Output::kRead,
         int max_fds = 0);
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Waits until a line for which pred is true has been printed; false when
  // the time passes or the output ends first.
  bool WaitLine(const std::function<bool(const std::string&)>& pred,
                std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Waits for a JSON line whose "msg" is event.
  bool WaitEvent(const std::string& event, std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Starts reading standard output (Output::kUnread); what waited in the
  // pipe comes first.
  void ReadOutput();
  void Signal(int sig);
  // Waits for the exit; the exit status, or -1 when it did not end within
  // the limit (it is then killed) or ended by a signal.
  int Wait(std::chrono::milliseconds limit = std::chrono::seconds(30));

  std::vector<std::string> Lines();
  std::string Err();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string err_path_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;  // guarded by mu_
  bool eof_ = false;                // guarded by mu_
  bool reaped_ = false;
  int status_ = -1;
};

struct Ran {
  int status = -1;
  std::string out, err;
};
// Runs a program (no shell) to its end within 60 seconds.
Ran RunTool(const std::vector<std::string>& argv, const std::string& input = "");
// curl -sS with a 20-second limit and no proxy, then `more`.
Ran Curl(const std::vector<std::string>& more);

// Polls cond every 100 ms until it holds or the limit passes.
bool Eventually(const std::function<bool()>& cond, std::chrono::seconds limit = std::chrono::seconds(60));

}  // namespace tb::integration

#endif  // TB_TESTS_INTEGRATION_DAEMON_H_
