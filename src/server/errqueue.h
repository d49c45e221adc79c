// ErrorQueue: a small bounded queue of errors that never blocks the one who
// puts. The server set reports serve failures on one (room for one error
// per configured server) and the manager offers the first failure of a
// running set to its own (room for one).
//
// Thread-safety: every operation may be called from any thread.
#ifndef TB_SERVER_ERRQUEUE_H_
#define TB_SERVER_ERRQUEUE_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <atomic>
#include <optional>

#include "base/error.h"

namespace tb::server {

class ErrorQueue {
 public:
  // A queue with room for `capacity` errors (0 is taken as 1).
  explicit ErrorQueue(size_t capacity);
  ErrorQueue(const ErrorQueue&) = delete;
  ErrorQueue& operator=(const ErrorQueue&) = delete;

  // Puts the error without waiting; false (and the error dropped) when the
  // queue is full.
  bool Offer(Error err);
  // Takes the oldest error without waiting.
  std::optional<Error> Poll();
  // Takes the oldest error, waiting until one arrives or, after a Wake,
  // stop is true (then nullopt).
  std::optional<Error> Take(const std::atomic<bool>& stop);
  // Makes every Take look at its stop flag again: set the flag, then call.
  void Wake();
  // Like Take, giving up after `timeout`.
  std::optional<Error> TakeFor(std::chrono::milliseconds timeout);
  size_t Size() const;

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Error> items_;  // guarded by mu_
};

}  // namespace tb::server

#endif  // TB_SERVER_ERRQUEUE_H_
