/*
 * Holds errors in a deque under one mutex, with a condition variable that Offer signals after each
 * put. Offer never waits and drops the error when full. Poll, Take and TakeFor each remove the
 * oldest entry, differing only in whether and how long they wait.
 */
#include "server/errqueue.h"

#include <utility>

namespace tb::server {

// A zero capacity would refuse every Offer, so it becomes 1.
ErrorQueue::ErrorQueue(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

bool ErrorQueue::Offer(Error err) {
  {
    std::lock_guard lock(mu_);
    if (items_.size() >= capacity_) return false;
    items_.push_back(std::move(err));
  }
  // Notifying after the lock is released lets a woken taker get the mutex at once.
  cv_.notify_all();
  return true;
}

std::optional<Error> ErrorQueue::Poll() {
  std::lock_guard lock(mu_);
  if (items_.empty()) return std::nullopt;
  Error e = std::move(items_.front());
  items_.pop_front();
  return e;
}

std::optional<Error> ErrorQueue::Take(const std::atomic<bool>& stop) {
  std::unique_lock lock(mu_);
  // Queued errors win over stop: a Take returns a waiting error even when stop is set.
  cv_.wait(lock, [&] { return !items_.empty() || stop.load(); });
  if (items_.empty()) return std::nullopt;
  Error e = std::move(items_.front());
  items_.pop_front();
  return e;
}

void ErrorQueue::Wake() {
  // Under the lock: a Take that has just found its flag unset is then
  // already waiting, and is woken.
  std::lock_guard lock(mu_);
  cv_.notify_all();
}

std::optional<Error> ErrorQueue::TakeFor(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // wait_for returns the predicate's value, false only when the timeout passed with the queue
  // still empty.
  if (!cv_.wait_for(lock, timeout, [&] { return !items_.empty(); })) return std::nullopt;
  Error e = std::move(items_.front());
  items_.pop_front();
  return e;
}

size_t ErrorQueue::Size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

}  // namespace tb::server
