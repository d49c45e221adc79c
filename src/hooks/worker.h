// worker: the delivery task of one enabled webhook (internal to the hooks
// unit; the Dispatcher owns its workers).
//
// The worker owns a queue of entries (room for kHookQueueSize), an HTTP
// client and a thread that posts the queued entries one at a time.
//
// Thread-safety: offer, closeQueue, cancel and waitDone may be called from
// any thread; qmu_ guards the queue and its flags. dropped_ is atomic.
// lastDrop_ and lastFail_ belong to the worker's thread.
#ifndef TB_HOOKS_WORKER_H_
#define TB_HOOKS_WORKER_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "config/config.h"
#include "hooks/poster.h"
#include "logbuf/entry.h"

namespace tb::hooks {

class Dispatcher;

class worker {
 public:
  // Makes the worker and starts its thread (start).
  // REQUIRES: d outlives the worker's thread (the dispatcher joins it).
  worker(Dispatcher* d, config::HookConfig hook);
  ~worker();  // joins the thread when still joinable
  worker(const worker&) = delete;
  worker& operator=(const worker&) = delete;

  const config::HookConfig& hook() const { return hook_; }
  // Whether the worker's filter takes this event name.
  bool wants(std::string_view event) const;
  // Queues the entry without waiting; counts a drop when the queue is full.
  void offer(const logbuf::Entry& e);
  // After this the worker delivers what is queued and then ends.
  void closeQueue();
  // Ends the worker soon: queued entries are lost, a request in flight and
  // a wait between attempts are aborted.
  void cancel();
  // Waits until the thread has ended its loop or the deadline passes.
  bool waitDone(std::chrono::steady_clock::time_point deadline);
  bool done() const { return done_.load(); }
  // Joins the thread. REQUIRES: cancel or closeQueue was called.
  void join();

 private:
  using SteadyTime = std::chrono::steady_clock::time_point;

  void run();
  void send(const logbuf::Entry& e);
  // Waits d; false when the worker was cancelled meanwhile.
  bool pause(std::chrono::milliseconds d);
  void reportDropped();
  std::vector<std::string> headersFor(const logbuf::Entry& e, const std::string& body) const;

  Dispatcher* const d_;
  const config::HookConfig hook_;
  std::optional<std::set<std::string, std::less<>>> events_;  // none: every event
  Poster poster_;

  std::mutex qmu_;
  std::condition_variable qcv_;
  std::deque<logbuf::Entry> queue_;  // GUARDED_BY(qmu_)
  bool qclosed_ = false;             // GUARDED_BY(qmu_)
  std::atomic<bool> cancelled_{false};

  std::atomic<uint64_t> dropped_{0};
  std::optional<SteadyTime> lastDrop_;  // worker thread only
  std::optional<SteadyTime> lastFail_;  // worker thread only

  std::mutex doneMu_;
  std::condition_variable doneCv_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace tb::hooks

#endif  // TB_HOOKS_WORKER_H_
