// A settable clock for the guard's time rules.
#ifndef TB_TESTS_GUARD_FAKE_CLOCK_H_
#define TB_TESTS_GUARD_FAKE_CLOCK_H_

#include <atomic>
#include <chrono>
#include <memory>

#include "base/timefmt.h"
#include "guard/guard.h"

namespace tb::guard::testing {

class FakeClock {
 public:
  // The time lives in a shared atomic count of nanoseconds since the epoch, starting at a fixed
  // nonzero instant.
  FakeClock() : ns_(std::make_shared<std::atomic<int64_t>>(1'800'000'000LL * 1'000'000'000LL)) {}
  // The returned Clock holds its own reference to the counter, so it follows every Advance and
  // outlives this object.
  Clock fn() const {
    auto ns = ns_;
    return [ns] { return SysTime(std::chrono::nanoseconds(ns->load())); };
  }
  SysTime now() const { return SysTime(std::chrono::nanoseconds(ns_->load())); }
  template <typename D>
  void Advance(D d) {
    ns_->fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
  }

 private:
  std::shared_ptr<std::atomic<int64_t>> ns_;
};

}  // namespace tb::guard::testing

#endif  // TB_TESTS_GUARD_FAKE_CLOCK_H_
