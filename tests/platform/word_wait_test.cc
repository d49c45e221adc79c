#include "platform/word_wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace tb::platform {
namespace {

// Threads hand a turn round a ring many times, each sleeping on the word
// until it is its turn: every hand-over needs its wake-up, so a lost one
// leaves the ring stuck (and the test to its time limit).
TEST(WordWait, EveryWakeUpArrives) {
  constexpr uint32_t kThreads = 3;
  constexpr uint32_t kTurns = 30000;
  std::atomic<uint32_t> turn{0};
  std::vector<std::thread> ring;
  for (uint32_t me = 0; me < kThreads; ++me) {
    ring.emplace_back([&, me] {
      for (uint32_t t = me; t < kTurns; t += kThreads) {
        for (uint32_t now = turn.load(); now != t; now = turn.load()) WaitWhileEqual(turn, now);
        turn.store(t + 1);
        WakeAll(turn);
      }
    });
  }
  for (std::thread& t : ring) t.join();
  EXPECT_EQ(turn.load(), kTurns);
}

TEST(WordWait, ReturnsAtOnceWhenTheWordDiffers) {
  std::atomic<uint32_t> word{1};
  WaitWhileEqual(word, 0);
  WakeOne(word);  // nobody sleeps: nothing happens
  EXPECT_EQ(word.load(), 1u);
}

}  // namespace
}  // namespace tb::platform
