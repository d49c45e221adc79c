// program: the service program of the run command. Start makes the activity
// log buffer and the program's logger, loads the configuration, makes the
// manager, starts the file servers and, when the configuration has an
// "admin" section, the administration page; Stop takes it all down again.
//
// Ownership: the run command owns the one program and hands it to the
// service wrapper (runService), which calls Start once and, after a
// successful Start, Stop once. The administration page's serving task and
// the failure watcher only read fields that Start set before starting them.
// Not thread-safe otherwise: Start and Stop are never called at once.
#ifndef TB_CMD_PROGRAM_H_
#define TB_CMD_PROGRAM_H_

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "base/error.h"
#include "config/config.h"
#include "log/log.h"

namespace tb::logbuf {
class Buffer;
}
namespace tb::core {
class Manager;
}

namespace tb::cmd {

// The activity log's capacity while the program runs.
constexpr int kLogEntries = 5000;

// The running administration page: the server and its serving task. The
// destructor stops it if Stop was not called.
class adminPage {
 public:
  virtual ~adminPage() = default;
  // Stops serving (3 seconds' grace for requests in progress).
  virtual Error Stop() = 0;
  virtual std::string URL() const = 0;
};

// Starts the administration page: HTTPS with the data folder's certificate
// unless the bind is a loopback address, then listen, serve on a task of
// its own (logging "admin_failed" if serving fails) and log
// "admin_listening".
Result<std::unique_ptr<adminPage>> startAdmin(const config::Config& cfg, core::Manager* mgr,
                                              std::shared_ptr<logbuf::Buffer> logs, const log::Logger& log);

class program {
 public:
  // REQUIRES: handler is not null.
  program(std::string path, std::shared_ptr<log::Handler> handler);
  ~program();
  program(const program&) = delete;
  program& operator=(const program&) = delete;

  Error Start();
  // The page's and the servers' stop errors, joined.
  Error Stop();

 private:
  // Ends the process with status 1 at the first failure of the servers.
  void watchFailures();
  // Ends the watcher, if it runs, and waits for it.
  void endWatcher();

  const std::string path_;
  const std::shared_ptr<log::Handler> handler_;
  log::Logger log_;
  std::shared_ptr<logbuf::Buffer> logs_;
  std::unique_ptr<core::Manager> mgr_;
  std::unique_ptr<adminPage> adm_;
  std::atomic<bool> stopWatching_{false};
  std::thread watcher_;
};

// The service wrapper: calls Start; on success waits for SIGINT or SIGTERM
// (from the console or from systemd alike), then calls Stop and returns its
// error. The signals are blocked in every thread; the calling (main) thread
// waits for them.
// REQUIRES: called from the main thread before any other thread starts.
Error runService(program* p);

}  // namespace tb::cmd

#endif  // TB_CMD_PROGRAM_H_
