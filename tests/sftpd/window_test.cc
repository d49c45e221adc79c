/*
 * Checks the pure window math: UploadWindow sizes an upload window from a round trip and a rate,
 * and WindowBudget hands out shares of one fixed total. Resize takes what a holder has and what it
 * wants, and returns what it gets. WindowShare wraps one holder and gives its share back when it
 * is destroyed.
 */
#include "sftpd/window.h"

#include <gtest/gtest.h>

#include <limits>

namespace tb::sftpd {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

// For example, 50 ms at 40e6 B/s puts 2,000,000 bytes in flight; doubled, that is 4,000,000. 50 ms
// at 10e6 B/s gives 1,000,000, which is below the 2 MiB floor.
TEST(UploadWindowTest, TwiceThePathClamped) {
  constexpr size_t MiB = 1024 * 1024;
  struct Case {
    microseconds rtt;
    double rate;
    size_t want;
  } cases[] = {
      {microseconds(50), 1e9, kMinUploadWindow},          // loopback: the floor
      {milliseconds(50), 10e6, kMinUploadWindow},         // 1 MB in flight
      {milliseconds(50), 40e6, 4'000'000},                // window-limited at 2 MB: doubles
      {milliseconds(100), 40e6, 8'000'000},
      {milliseconds(100), 1e9, kMaxUploadWindow},         // the ceiling
      {milliseconds(100000), 1e300, kMaxUploadWindow},    // no overflow
      {milliseconds(0), 1e9, kMinUploadWindow},           // round trip unknown
      {milliseconds(-5), 1e9, kMinUploadWindow},
      {milliseconds(80), 0, kMinUploadWindow},            // idle
      {milliseconds(80), std::numeric_limits<double>::quiet_NaN(), kMinUploadWindow},
      {milliseconds(80), std::numeric_limits<double>::infinity(), kMaxUploadWindow},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rtt.count() << " us at " << c.rate << " B/s");
    EXPECT_EQ(UploadWindow(c.rtt, c.rate), c.want);
  }
  EXPECT_EQ(kMinUploadWindow, 2 * MiB);
  EXPECT_EQ(kMaxUploadWindow, 16 * MiB);
}

TEST(WindowBudgetTest, SharesStayWithinTheTotal) {
  // A total of 10 makes each step easy to check by hand.
  WindowBudget b(10);
  struct Step {
    size_t held, want, got, in_use;
  } steps[] = {
      {0, 4, 4, 4},   // room
      {0, 8, 6, 10},  // partly: what is left
      {0, 3, 0, 10},  // exhausted: nothing
      {4, 9, 4, 10},  // a holder keeps its share when it cannot grow
      {6, 1, 1, 5},   // shrinking gives back
      {1, 6, 6, 10},
      {6, 0, 0, 4},
      {4, 0, 0, 0},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(testing::Message() << s.held << " -> " << s.want);
    // For example, the second step: 4 are in use out of 10, so a request for 8 gets the 6 that are
    // left.
    EXPECT_EQ(b.Resize(s.held, s.want), s.got);
    EXPECT_EQ(b.InUse(), s.in_use);
  }
}

TEST(WindowBudgetTest, ShareIsGivenBackWhenItGoes) {
  WindowBudget b(100);
  {
    WindowShare a(&b), c(&b);
    EXPECT_EQ(a.Set(70), 70u);
    // a holds 70 of 100, so c gets the 30 that are left.
    EXPECT_EQ(c.Set(70), 30u);
    EXPECT_EQ(a.Set(20), 20u);
    // After a drops to 20, c can grow from 30 to 70, bringing the total to 90.
    EXPECT_EQ(c.Set(70), 70u);
    EXPECT_EQ(b.InUse(), 90u);
  }
  // Both shares are destroyed at the end of the block and return everything they held.
  EXPECT_EQ(b.InUse(), 0u);
}

}  // namespace
}  // namespace tb::sftpd
