/*
 * Wakes a waiting thread through a manual-reset event paired with an atomic raised_ flag, and also
 * drives a socket through ringSocket and clearSocket. Raise and Clear act only when they flip the
 * flag, so repeated calls touch the event and the socket once. Wait reports Raised() after the
 * event fires or the deadline passes.
 */
#include "platform/waker.h"

#include <algorithm>

#include "platform/win32/win.h"

namespace tb::platform {

// A manual-reset event: once set it stays set, which is the waker's rule.
Waker::Waker() : read_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

Waker::~Waker() {
  closeSocket();
  if (read_ != nullptr) ::CloseHandle(read_);
}

bool Waker::Valid() const { return read_ != nullptr; }

void Waker::Raise() {
  // Only the call that turns raised_ from false to true signals; a second Raise returns here.
  if (raised_.exchange(true, std::memory_order_acq_rel)) return;
  if (read_ != nullptr) ::SetEvent(read_);
  ringSocket();
}

void Waker::Clear() {
  // Only the call that turns raised_ from true to false resets the event and the socket.
  if (!raised_.exchange(false, std::memory_order_acq_rel)) return;
  if (read_ != nullptr) ::ResetEvent(read_);
  clearSocket();
}

bool Waker::Wait(std::chrono::milliseconds timeout) const {
  if (Raised()) return true;
  if (read_ == nullptr) return false;
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Raised();
    // Waits in slices of at most 60 seconds, one millisecond past what is left to cover rounding
    // down; e.g. 120500 ms left waits 60000 ms and loops.
    const DWORD r = ::WaitForSingleObject(read_, static_cast<DWORD>(std::min<int64_t>(left.count() + 1, 60'000)));
    if (r == WAIT_OBJECT_0 || Raised()) return Raised();
    if (r == WAIT_FAILED) return Raised();
  }
}

}  // namespace tb::platform
