#include "base/memory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/thread.h"

namespace tb::memory {
namespace {

using namespace std::chrono_literals;

// Counts the reclaims a Reclaimer asks for.
struct Reclaims {
  std::mutex mu;
  std::condition_variable cv;
  int n = 0;
  std::function<void()> Fn() {
    return [this] {
      std::lock_guard lock(mu);
      ++n;
      cv.notify_all();
    };
  }
  bool WaitFor(int want) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 30s, [&] { return n >= want; });
  }
  int Count() {
    std::lock_guard lock(mu);
    return n;
  }
};

// The last connection thread ending (here the only one) is what brings the
// reclaim; each later ending brings another.
TEST(Reclaimer, ReclaimsAfterTheLastConnectionThreadEnds) {
  Reclaims got;
  Reclaimer r(10ms, got.Fn());
  for (int want = 1; want <= 2; ++want) {
    auto t = platform::Thread::Start(platform::kConnectionStack, [] {});
    ASSERT_TRUE(t.ok()) << t.error().message();
    t->Join();
    EXPECT_TRUE(got.WaitFor(want)) << "no reclaim after thread " << want << " ended";
  }
}

// Nothing is reclaimed before the quiet time has passed, and a Reclaimer
// that is still waiting it out stops at once.
TEST(Reclaimer, WaitsForQuietAndStopsPromptly) {
  Reclaims got;
  {
    Reclaimer r(1h, got.Fn());
    r.Note(false);
    r.Note(true);
  }
  EXPECT_EQ(got.Count(), 0);
}

}  // namespace
}  // namespace tb::memory
