// Dispatcher: posts activity-log entries to the configured webhooks.
//
// One worker thread per enabled webhook takes entries from its own bounded
// queue (256) and posts them one at a time as signed JSON, with up to three
// attempts. Offering an entry (Deliver) never waits: a full queue drops the
// entry for that webhook, and drops are reported by "hook_dropped" at most
// once a minute per webhook; failed deliveries are reported by "hook_failed"
// at most once a minute per webhook. The outcomes of the last 30 deliveries
// are kept for the dashboard. Entries whose event begins with "hook_" are
// never delivered.
//
// The manager owns the dispatcher (std::shared_ptr), reconfigures it in
// place and closes it at shutdown; the destructor closes it at once if the
// owner did not. An absent dispatcher is a null pointer: callers skip
// Configure, Deliver and Close and treat Results as empty.
//
// Thread-safety: every method may be called from any thread. mu_ guards the
// worker map and closed_; resMu_ guards the outcomes. Deliver takes mu_ only
// for reading and never logs, so it may run under the activity log's lock.
#ifndef TB_HOOKS_DISPATCHER_H_
#define TB_HOOKS_DISPATCHER_H_

#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "config/config.h"
#include "hooks/deliveries.h"
#include "hooks/webhook.h"
#include "log/log.h"
#include "logbuf/entry.h"

namespace tb::hooks {

// Timings of the dispatcher; tests shorten them.
struct DispatcherOptions {
  std::chrono::milliseconds request_timeout{10'000};
  // The waits after the first and the second failed attempt.
  std::array<std::chrono::milliseconds, 2> backoff{std::chrono::milliseconds(1000), std::chrono::milliseconds(5000)};
  // How often an idle worker looks for unreported drops.
  std::chrono::milliseconds drop_check{60'000};
  // The least time between two "hook_failed" (or "hook_dropped") events of
  // one webhook.
  std::chrono::milliseconds report_every{60'000};
};

constexpr size_t kHookQueueSize = 256;
constexpr size_t kKeptResults = 30;

class worker;

class Dispatcher {
 public:
  // A dispatcher without workers. The manager gives "tarnbay/1.0.0".
  static std::shared_ptr<Dispatcher> New(std::string user_agent, log::Logger log, DispatcherOptions options = {});
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Brings the workers in line with the list: unchanged webhooks (sameHook)
  // keep their running worker and queue; new or changed ones get a new
  // worker; removed, disabled or changed ones are cancelled (their queued
  // entries are lost). Does nothing after Close.
  void Configure(const std::vector<config::HookConfig>& hooks);

  // Offers the entry to every worker whose filter takes its event, without
  // waiting.
  void Deliver(const logbuf::Entry& e);

  // The kept outcomes, newest first.
  std::vector<Result> Results() const;
  // Every delivery's outcome since the dispatcher was made; never reset.
  Deliveries Counts() const;

  // Stops every worker: queued entries are delivered within `limit`; what is
  // left then is abandoned and requests in flight are aborted. Returns once
  // every worker thread has ended (promptly after the limit).
  void Close(std::chrono::milliseconds limit);

 private:
  friend class worker;
  Dispatcher(std::string user_agent, log::Logger log, DispatcherOptions options);
  void record(Result r);

  const std::string userAgent_;
  const log::Logger log_;
  const DispatcherOptions options_;

  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<worker>> workers_;  // GUARDED_BY(mu_)
  std::vector<std::shared_ptr<worker>> retired_;            // GUARDED_BY(mu_); cancelled, not joined
  bool closed_ = false;                                      // GUARDED_BY(mu_)

  std::atomic<uint64_t> ok_{0};
  std::atomic<uint64_t> failed_{0};
  std::atomic<uint64_t> dropped_{0};

  mutable std::mutex resMu_;
  std::deque<Result> results_;  // GUARDED_BY(resMu_); oldest first
};

}  // namespace tb::hooks

#endif  // TB_HOOKS_DISPATCHER_H_
