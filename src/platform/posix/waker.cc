#include "platform/waker.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace tb::platform {

Waker::Waker() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    read_ = fds[0];
    write_ = fds[1];
  }
}

Waker::~Waker() {
  if (read_ >= 0) ::close(read_);
  if (write_ >= 0) ::close(write_);
}

bool Waker::Valid() const { return read_ >= 0; }

void Waker::Raise() {
  if (raised_.exchange(true, std::memory_order_acq_rel)) return;
  if (write_ >= 0) {
    const char b = 1;
    // The pipe is never read, so one byte keeps it readable for good.
    (void)!::write(write_, &b, 1);
  }
}

bool Waker::Wait(std::chrono::milliseconds timeout) const {
  if (Raised()) return true;
  if (read_ < 0) return false;
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Raised();
    pollfd p{read_, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count() + 1, 60'000)));
    if (n > 0 || Raised()) return Raised();
    if (n < 0 && errno != EINTR) return Raised();
  }
}

}  // namespace tb::platform
