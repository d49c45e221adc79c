// Runner: starts the configured event commands for new activity-log entries.
//
// Deliver queues one job per enabled command whose events take the entry's
// event name (never for events beginning with "command_") into a bounded
// queue, without waiting; a fixed pool of worker threads runs the jobs, each
// program started directly (no command interpreter) with placeholder
// arguments, TARNBAY_ environment variables and optionally the entry's JSON
// on standard input. Each run ends in "command_done" or "command_failed";
// jobs dropped because the queue was full are reported by "command_dropped"
// once a minute.
//
// The manager owns the runner (std::shared_ptr), reconfigures it in place
// and closes it at shutdown; the destructor closes it at once if the owner
// did not. An absent runner is a null pointer: callers skip every call.
//
// Thread-safety: every method may be called from any thread. The command
// list is swapped atomically and read without locking; mu_ guards closed_
// and orders sending jobs against closing the queue; qmu_ guards the queue.
// Deliver never logs or waits, so it may run under the activity log's lock.
#ifndef TB_HOOKS_RUNNER_H_
#define TB_HOOKS_RUNNER_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/shared_slot.h"
#include "platform/waker.h"
#include "config/config.h"
#include "log/log.h"
#include "hooks/deliveries.h"
#include "logbuf/entry.h"

namespace tb::hooks {

struct RunnerOptions {
  int workers = 4;
  size_t queue = 64;
  // How often drops are reported.
  std::chrono::milliseconds drop_report{60'000};
};

class Runner;

// A runner with 4 workers and a queue of 64 jobs.
std::shared_ptr<Runner> NewRunner(log::Logger log);
// A runner with the given pool, queue and report period.
std::shared_ptr<Runner> newRunner(log::Logger log, RunnerOptions options);

class Runner {
 public:
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Replaces the enabled commands. Jobs already queued or running keep the
  // settings they were queued with.
  void Configure(const std::vector<config::CommandConfig>& commands);

  // Queues one job per matching command without waiting; a full queue drops
  // the job (counted for "command_dropped").
  void Deliver(const logbuf::Entry& e);

  // Lets queued and running jobs finish within `limit`; then kills running
  // programs, skips what is still queued, and returns once every thread of
  // the runner has ended.
  void Close(std::chrono::milliseconds limit);

  // Every job's outcome since the runner was made; never reset.
  Deliveries Counts() const;

 private:
  struct command {
    config::CommandConfig cfg;
    std::set<std::string, std::less<>> events;
  };
  using commandList = std::vector<command>;
  struct job {
    config::CommandConfig cfg;
    logbuf::Entry entry;
  };

  friend std::shared_ptr<Runner> newRunner(log::Logger log, RunnerOptions options);
  Runner(log::Logger log, RunnerOptions options);
  void workerLoop();
  void run(const job& j);
  void reportLoop();

  const log::Logger log_;
  const RunnerOptions options_;
  SharedSlot<const commandList> cmds_;  // null until Configure

  std::shared_mutex mu_;
  bool closed_ = false;  // GUARDED_BY(mu_)

  std::mutex qmu_;
  std::condition_variable qcv_;
  std::deque<job> jobs_;  // GUARDED_BY(qmu_)
  bool qclosed_ = false;  // GUARDED_BY(qmu_)
  int running_ = 0;       // GUARDED_BY(qmu_): worker threads not yet ended
  std::condition_variable endedCv_;

  // The runner's context: set once by Close; the waker stops every run at
  // the same moment.
  std::atomic<bool> stopping_{false};
  platform::Waker stop_;
  std::mutex repMu_;
  std::condition_variable repCv_;

  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> okCount_{0};
  std::atomic<uint64_t> failedCount_{0};
  std::atomic<uint64_t> droppedCount_{0};
  std::vector<std::thread> workers_;
  std::thread reporter_;
};

}  // namespace tb::hooks

#endif  // TB_HOOKS_RUNNER_H_
