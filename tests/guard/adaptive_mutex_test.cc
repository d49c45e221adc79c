#include "guard/adaptive_mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace tb::guard {
namespace {

// Several threads add to a plain counter under the lock. Some holders stay
// long enough that the others give up spinning and sleep, so both the spin
// and the sleep-and-wake paths must keep the count exact and never hang.
TEST(AdaptiveMutex, ExcludesAndWakesSleepers) {
  AdaptiveMutex mu;
  int64_t count = 0;
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        std::lock_guard lock(mu);
        const int64_t seen = count;
        if (i % 2000 == t) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        count = seen + 1;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(count, int64_t{kThreads} * kRounds);

  EXPECT_TRUE(mu.try_lock());
  EXPECT_FALSE(mu.try_lock());
  mu.unlock();
  EXPECT_TRUE(mu.try_lock());
  mu.unlock();
}

}  // namespace
}  // namespace tb::guard
