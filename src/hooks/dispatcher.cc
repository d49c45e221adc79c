/*
 * Keeps one worker per webhook URL and fans log entries out to them. Configure reconciles the
 * URL-keyed map under the exclusive lock; Deliver reads it under the shared lock. Workers report
 * through record, which updates the atomic counts and the bounded outcome list. Close empties the
 * map, lets queues drain until the limit, then cancels and joins every thread.
 */
#include "hooks/dispatcher.h"

#include "hooks/worker.h"

namespace tb::hooks {

Dispatcher::Dispatcher(std::string user_agent, log::Logger log, DispatcherOptions options)
    : userAgent_(std::move(user_agent)), log_(std::move(log)), options_(options) {}

std::shared_ptr<Dispatcher> Dispatcher::New(std::string user_agent, log::Logger log, DispatcherOptions options) {
  // The constructor is private, so make_shared cannot reach it.
  return std::shared_ptr<Dispatcher>(new Dispatcher(std::move(user_agent), std::move(log), options));
}

// A zero limit puts the deadline at once, so any worker still busy is cancelled, then joined.
Dispatcher::~Dispatcher() { Close(std::chrono::milliseconds(0)); }

void Dispatcher::Configure(const std::vector<config::HookConfig>& hooks) {
  std::unique_lock<std::shared_mutex> lock(mu_);
  if (closed_) return;
  std::map<std::string, std::shared_ptr<worker>> next;
  for (const config::HookConfig& h : hooks) {
    // The first entry for a URL wins; later duplicates are skipped.
    if (h.Disabled || next.contains(h.URL)) continue;
    auto it = workers_.find(h.URL);
    if (it != workers_.end() && sameHook(it->second->hook(), h)) {
      next.emplace(h.URL, std::move(it->second));
      // Erasing it leaves in workers_ only the workers not carried over, which the loop below
      // cancels.
      workers_.erase(it);
      continue;
    }
    next.emplace(h.URL, std::make_shared<worker>(this, h));
  }
  for (auto& [url, w] : workers_) {
    w->cancel();
    retired_.push_back(std::move(w));
  }
  workers_ = std::move(next);
  // Cancelled workers end promptly; those that have are joined here, the
  // rest by a later Configure or by Close.
  std::erase_if(retired_, [](const std::shared_ptr<worker>& w) {
    // Only finished workers are joined here, so the lock is not held across a running delivery.
    if (!w->done()) return false;
    w->join();
    return true;
  });
}

void Dispatcher::Deliver(const logbuf::Entry& e) {
  // Skipping these keeps the dispatcher's own reports from being posted in turn.
  if (e.Event.starts_with("hook_")) return;
  std::shared_lock<std::shared_mutex> lock(mu_);
  for (const auto& [url, w] : workers_) {
    if (w->wants(e.Event)) w->offer(e);
  }
}

std::vector<Result> Dispatcher::Results() const {
  std::lock_guard<std::mutex> lock(resMu_);
  return std::vector<Result>(results_.rbegin(), results_.rend());
}

Deliveries Dispatcher::Counts() const {
  return Deliveries{ok_.load(std::memory_order_relaxed), failed_.load(std::memory_order_relaxed),
                    dropped_.load(std::memory_order_relaxed)};
}

void Dispatcher::record(Result r) {
  (r.OK ? ok_ : failed_).fetch_add(1, std::memory_order_relaxed);
  std::lock_guard<std::mutex> lock(resMu_);
  // At most kKeptResults (30) are kept, the oldest going first.
  if (results_.size() >= kKeptResults) results_.pop_front();
  results_.push_back(std::move(r));
}

void Dispatcher::Close(std::chrono::milliseconds limit) {
  std::vector<std::shared_ptr<worker>> all;
  {
    std::unique_lock<std::shared_mutex> lock(mu_);
    if (closed_) return;
    closed_ = true;
    for (auto& [url, w] : workers_) {
      w->closeQueue();
      all.push_back(std::move(w));
    }
    workers_.clear();
    for (auto& w : retired_) all.push_back(std::move(w));
    retired_.clear();
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (const auto& w : all) {
    // Once one worker misses the deadline every later one would too, so waiting stops.
    if (!w->waitDone(deadline)) break;
  }
  // Past the limit this aborts deliveries in progress; otherwise it only
  // lets the finished workers go.
  for (const auto& w : all) w->cancel();
  for (const auto& w : all) w->join();
}

}  // namespace tb::hooks
