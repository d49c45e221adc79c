/*
 * A wake-up flag that threads can wait on with poll, backed by a non-blocking eventfd counter next
 * to the atomic raised_. Raise writes only on the change from false to true and Clear reads only
 * on the change back, so each raise adds one and Clear drains it. Without a descriptor, Raise and
 * Clear just flip the flag and Wait returns at once.
 */
#include "platform/waker.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

namespace tb::platform {

Waker::Waker() : read_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Waker::~Waker() {
  if (read_ >= 0) ::close(read_);
}

bool Waker::Valid() const { return read_ >= 0; }

void Waker::Raise() {
  if (raised_.exchange(true, std::memory_order_acq_rel)) return;
  if (read_ >= 0) {
    const uint64_t one = 1;
    // The counter stays non-zero until Clear: every poll sees it.
    (void)!::write(read_, &one, sizeof one);
  }
}

void Waker::Clear() {
  if (!raised_.exchange(false, std::memory_order_acq_rel)) return;
  uint64_t v;
  if (read_ >= 0) (void)!::read(read_, &v, sizeof v);
}

bool Waker::Wait(std::chrono::milliseconds timeout) const {
  if (Raised()) return true;
  if (read_ < 0) return false;
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Raised();
    pollfd p{read_, POLLIN, 0};
    // The extra millisecond keeps poll's whole-millisecond timeout from returning just short of
    // the deadline; each poll waits at most 60 s and the loop recomputes what is left.
    const int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count() + 1, 60'000)));
    if (n > 0 || Raised()) return Raised();
    // EINTR retries with the time that remains; any other poll error ends the wait with the flag's
    // current value.
    if (n < 0 && errno != EINTR) return Raised();
  }
}

}  // namespace tb::platform
