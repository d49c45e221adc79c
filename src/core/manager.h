// Manager: the single owner of the running system.
//
// It holds the saved configuration (what the file says) and the effective
// one derived from it (the same, with "security" and "log" always present),
// the connection guard, the webhook dispatcher and the event command runner
// (each made once and reconfigured in place), the transfer counters, the
// activity log buffer once attached, and, while the servers run, the server
// set. It starts and stops all servers as one, watches a running set for
// its first failure, reports status and statistics, lists and disconnects
// sessions, lifts bans, manages API tokens, and shows and applies the
// configuration edited on the administration page. Applying changes only
// what changed: the servers whose own settings changed restart alone, the
// accounts are replaced in place, and the sessions of changed accounts end.
//
// Ownership: the run command makes one manager (New), closes it last
// (Close) and destroys it; the administration page borrows it.
//
// Thread-safety: every method may be called from any thread. One lock
// (mu_, not re-entrant) serialises Start, Stop, Status, KeepLogs, View,
// Apply and the token operations; internal forms (start, stop, reconfigure,
// keepLogs) run with it held. The manager logs while holding it, which is
// safe because nothing behind the activity log's listener (the counters,
// the dispatcher, the runner) ever takes it. Sessions, Disconnect and
// RecentFiles hold it only to read a pointer; Blocks, Unblock and
// HookResults do not take it.
#ifndef TB_CORE_MANAGER_H_
#define TB_CORE_MANAGER_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"
#include "config/config.h"
#include "core/errors.h"
#include "core/metrics.h"
#include "core/stats.h"
#include "core/tokens.h"
#include "guard/guard.h"
#include "hooks/dispatcher.h"
#include "hooks/runner.h"
#include "log/log.h"
#include "logbuf/buffer.h"
#include "server/errqueue.h"
#include "server/server.h"
#include "session/session.h"

namespace tb::core {

// The program's version.
inline constexpr char kVersion[] = "1.0.0";
// The activity log's capacity while the manager keeps it.
constexpr int kLogCapacity = 5000;

// One configured server in the status. JSON keys: protocol, address,
// running, disabled, sessions.
struct ServerStatus {
  std::string Protocol;
  std::string Address;
  bool Running = false;
  bool Disabled = false;
  int64_t Sessions = 0;
};

// JSON keys: version, running, since (only while running), error (left out
// when empty), servers.
struct Status {
  std::string Version = kVersion;
  bool Running = false;
  std::optional<Timestamp> Since;
  std::string Error;
  std::vector<ServerStatus> Servers;
};

// What saving a configuration did to the running servers, or would do.
struct Applied {
  // Servers of the new configuration started again or anew ("FTP #1").
  std::vector<std::string> Restarted;
  // Servers of the old configuration stopped and not started again at
  // their place (removed or turned off), named by their old place.
  std::vector<std::string> Stopped;
  // The sessions closed: those of the stopped servers and those of the
  // accounts that were removed or changed.
  std::vector<session::Info> Closed;
};

// Hooks for tests; the defaults are the system clock and the program's
// front ends and dispatcher timings.
struct Options {
  std::function<SysTime()> now;
  server::Options servers;
  hooks::DispatcherOptions hooks;
};

class Manager {
 public:
  // A stopped manager for the (validated) configuration loaded from path.
  static std::unique_ptr<Manager> New(std::string path, config::Config cfg, log::Logger log, Options options = {});
  // Stops the servers if they run and waits for the watchers.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Ends event delivery: waits for stopped servers' last clients to end,
  // then closes the runner and the dispatcher (3 seconds each for queued
  // work). Called once, last.
  void Close();

  // Starts the server set unless it runs. Errors are also logged
  // ("start_failed") and shown in the status.
  Error Start();
  // Stops the server set if it runs ("stopped"); the set's stop error.
  // Every connection is closed on return; FTP clients' threads may still
  // be ending, on their own (Close waits for them).
  Error Stop();
  // The first failure of a running server set (room for one).
  const std::shared_ptr<server::ErrorQueue>& Failed() const { return failed_; }
  core::Status Status();

  // Attaches the activity log: its capacity, its files, and the one
  // listener that counts every new entry and offers it to the webhooks and
  // the event commands.
  void KeepLogs(std::shared_ptr<logbuf::Buffer> buffer);

  // The live sessions of all servers; empty while stopped.
  std::vector<session::Info> Sessions();
  // Ends one session; false when no session has the id or nothing runs.
  bool Disconnect(std::string_view id);
  std::vector<guard::Block> Blocks() const;
  bool Unblock(std::string_view address);
  std::vector<hooks::Result> HookResults() const;

  // The transfer counters since the last start; Since only while running.
  core::Stats Stats();
  // Up to 30 file events, newest first.
  std::vector<FileEvent> RecentFiles();
  // The figures of the metrics page. Its counters count from the manager's
  // making (once the activity log is attached) and never restart.
  core::Metrics Metrics();

  // API tokens. Refusals wrap ErrInvalidConfig; failures to write the file
  // are "saving configuration: ...".
  std::vector<TokenInfo> ListTokens();
  Result<std::pair<std::string, TokenInfo>> CreateToken(std::string_view label, std::string_view scope);
  Result<bool> RevokeToken(std::string_view id);
  // The stored token with this text (the last one when several match).
  std::optional<TokenInfo> LookupToken(std::string_view token);
  // Records a use now; writes the file at most once a minute per token.
  void TouchToken(std::string_view id);

  // The saved configuration as the administration page may see it.
  config::Config View();
  // Combines the edited record with what only the file holds, checks it,
  // saves it, and puts it into effect. While the servers run, only those
  // whose own settings changed restart; the others keep their sessions,
  // except those of accounts that were removed or changed
  // ("disconnect_forced"); the counters go on. *applied (when given) says
  // what happened. Refusals wrap ErrInvalidConfig; "saving configuration:
  // ...".
  Error Apply(const config::Config& edited, Applied* applied = nullptr);
  // What Apply of the edited record would do to the running servers and
  // sessions now, changing nothing; refusals as Apply's, without hashing
  // passwords.
  Result<Applied> Preview(const config::Config& edited);

  // For tests: the saved and effective configurations.
  config::Config TEST_Saved();
  config::Config TEST_Effective();

 private:
  struct watcher {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  Manager(std::string path, config::Config cfg, log::Logger log, Options options);
  SysTime now() const;

  // REQUIRES: mu_ held (all below).
  void evaluate();
  Error start();
  Error stop();
  void keepLogs();
  void reconfigure();
  void reapWatchers();
  // Puts the new effective configuration into the running set, given the
  // previous one.
  Applied update(const config::Config& before);
  // Lets go of stopped servers on a thread of their own.
  void retire(std::vector<std::shared_ptr<server::listener>> old);

  // Holds the set only weakly: the thread that lets go of a stopped set
  // must be the one that destroys it (Close waits for those).
  void watch(std::shared_ptr<server::ErrorQueue> errs, std::weak_ptr<server::Server> set,
             std::shared_ptr<const std::atomic<bool>> stopping,
             std::shared_ptr<std::atomic<bool>> done);

  // Constant after construction.
  const std::string path_;
  const log::Logger log_;
  const Options options_;
  const std::shared_ptr<server::ErrorQueue> failed_;
  const std::shared_ptr<counters> stats_;
  const std::shared_ptr<tally> tally_;
  std::shared_ptr<guard::Guard> guard_;
  std::shared_ptr<hooks::Dispatcher> hooks_;
  std::shared_ptr<hooks::Runner> commands_;

  std::mutex mu_;
  std::shared_ptr<logbuf::Buffer> logs_;  // guarded by mu_
  config::Config cfg_;                    // guarded by mu_
  config::Config run_;                    // guarded by mu_
  std::shared_ptr<server::Server> srv_;   // guarded by mu_
  std::shared_ptr<std::atomic<bool>> stopping_;  // the running set's; guarded by mu_
  SysTime since_{};                       // guarded by mu_
  std::string lastErr_;                   // guarded by mu_
  std::vector<watcher> watchers_;         // guarded by mu_; one per started set
  // Threads letting go of stopped sets (whose FTP clients may still be
  // ending); joined once done, by Close, and at destruction.
  std::vector<watcher> retired_;          // guarded by mu_
  bool closed_ = false;                   // guarded by mu_
};

// Combines the page's edited record with the saved one: what only the file
// holds is taken from saved, kept passwords and webhook secrets are carried
// over, and every password is hashed. Used by Apply.
// Without hash, a typed password stays in "password" (for a preview).
Result<config::Config> merge(const config::Config& saved, const config::Config& edited, bool hash = true);
// The effective configuration of a saved one.
config::Config effective(const config::Config& saved);

}  // namespace tb::core

#endif  // TB_CORE_MANAGER_H_
