// ReportGate: lets a repeated report through at most once per period, so
// that a flood of the same trouble gives one log line a minute instead of
// one per occurrence.
//
// Thread-safe: Open may be called from any thread; of several callers in
// the same period exactly one gets true.
#ifndef TB_BASE_GATE_H_
#define TB_BASE_GATE_H_

#include <atomic>
#include <chrono>
#include <cstdint>

namespace tb {

class ReportGate {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ReportGate(Clock::duration period = std::chrono::minutes(1)) : period_(period) {}
  ReportGate(const ReportGate&) = delete;
  ReportGate& operator=(const ReportGate&) = delete;

  // True when nothing passed within the period before now (and then the
  // period starts again from now).
  bool Open(Clock::time_point now = Clock::now()) {
    const int64_t t = now.time_since_epoch().count();
    int64_t last = last_.load(std::memory_order_relaxed);
    for (;;) {
      if (last != kNever && t - last < period_.count()) return false;
      if (last_.compare_exchange_weak(last, t, std::memory_order_relaxed)) return true;
    }
  }

  // The next Open is true again.
  void Reset() { last_.store(kNever, std::memory_order_relaxed); }

 private:
  static constexpr int64_t kNever = INT64_MIN;
  const Clock::duration period_;
  std::atomic<int64_t> last_{kNever};
};

}  // namespace tb

#endif  // TB_BASE_GATE_H_
