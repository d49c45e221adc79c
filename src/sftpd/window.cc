/*
 * Sizes an upload window from the path and shares one process-wide byte budget among all windows.
 */
#include "sftpd/window.h"

#include <algorithm>

namespace tb::sftpd {

size_t UploadWindow(std::chrono::microseconds rtt, double bytes_per_second) {
  // A rate not above zero (or NaN) or an unknown round trip gives the smallest window.
  if (!(bytes_per_second > 0) || rtt.count() <= 0) return kMinUploadWindow;
  // E.g. 100e6 bytes/s over 50 ms: 2 x 100e6 x 0.05 = 10e6 bytes, inside the clamp.
  double want = 2.0 * bytes_per_second * (static_cast<double>(rtt.count()) / 1e6);
  // Compared as doubles: a huge product must not wrap on conversion.
  if (!(want < static_cast<double>(kMaxUploadWindow))) return kMaxUploadWindow;
  return std::max(static_cast<size_t>(want), kMinUploadWindow);
}

size_t WindowBudget::Resize(size_t held, size_t want) {
  if (want <= held) {
    used_.fetch_sub(held - want, std::memory_order_relaxed);
    return want;
  }
  size_t used = used_.load(std::memory_order_relaxed);
  // A lost compare-exchange reloads used, so room is worked out again; e.g. total 256 MiB, used
  // 250, held 2, want 16: take is 6 and 8 MiB is returned.
  for (;;) {
    size_t room = used >= total_ ? 0 : total_ - used;
    size_t take = std::min(want - held, room);
    if (take == 0) return held;
    if (used_.compare_exchange_weak(used, used + take, std::memory_order_relaxed)) return held + take;
  }
}

WindowBudget& WindowBudget::Process() {
  static WindowBudget budget(kUploadWindowBudget);
  return budget;
}

}  // namespace tb::sftpd
