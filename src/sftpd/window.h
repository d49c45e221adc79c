// Receive windows of upload channels: how far a client may run ahead of
// what the server has taken, sized to the path (bandwidth x delay) and
// bounded across the whole process.
//
// UploadWindow is a pure function. WindowBudget is thread-safe: every
// connection thread draws from the one process-wide instance.
#ifndef TB_SFTPD_WINDOW_H_
#define TB_SFTPD_WINDOW_H_

#include <atomic>
#include <chrono>
#include <cstddef>

namespace tb::sftpd {

inline constexpr size_t kMinUploadWindow = 2 * 1024 * 1024;
inline constexpr size_t kMaxUploadWindow = 16 * 1024 * 1024;
// All upload windows of the process together: sixteen channels at the
// largest window, or a hundred and twenty-eight at the smallest. Beyond it
// new channels keep libssh's own window (about 1.2 MB).
inline constexpr size_t kUploadWindowBudget = 256 * 1024 * 1024;

// Twice what the path holds at `bytes_per_second` over `rtt`, clamped to
// [kMinUploadWindow, kMaxUploadWindow]. Twice, so that a window-limited
// client measured at rate r is offered room for 2r: the window doubles per
// round trip until the rate stops following it.
size_t UploadWindow(std::chrono::microseconds rtt, double bytes_per_second);

class WindowBudget {
 public:
  explicit WindowBudget(size_t total) : total_(total) {}
  WindowBudget(const WindowBudget&) = delete;
  WindowBudget& operator=(const WindowBudget&) = delete;

  // Moves one holder's share from `held` towards `want` and returns the new
  // share: `want` when shrinking or when the budget has room, else `held`
  // plus whatever is left.
  size_t Resize(size_t held, size_t want);
  size_t InUse() const { return used_.load(std::memory_order_relaxed); }

  // The instance every SFTP connection of the process shares
  // (kUploadWindowBudget bytes).
  static WindowBudget& Process();

 private:
  const size_t total_;
  std::atomic<size_t> used_{0};
};

// A holder's share of a budget, given back when it goes.
class WindowShare {
 public:
  explicit WindowShare(WindowBudget* budget) : budget_(budget) {}
  ~WindowShare() { Set(0); }
  WindowShare(const WindowShare&) = delete;
  WindowShare& operator=(const WindowShare&) = delete;

  // Asks for `want` bytes; returns what is held afterwards.
  size_t Set(size_t want) { return held_ = budget_->Resize(held_, want); }
  size_t held() const { return held_; }

 private:
  WindowBudget* budget_;
  size_t held_ = 0;
};

}  // namespace tb::sftpd

#endif  // TB_SFTPD_WINDOW_H_
