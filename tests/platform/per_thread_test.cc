#include "platform/per_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/thread.h"

namespace tb::platform {
namespace {

std::atomic<int> made{0};
std::atomic<int> whole{0};
std::atomic<int> damaged{0};

// A per-thread object that checks, as it is destroyed, that its storage is
// still its own. It first takes and fills blocks of its own size: had its
// storage been given back already, one of them would very likely be it.
struct Probe {
  static constexpr std::uint64_t kMark = 0x5AFE5AFE5AFE5AFEull;
  std::uint64_t mark = kMark;
  std::string text = std::string(100, 'p');
  Probe() { ++made; }
  ~Probe() {
    std::vector<void*> blocks;
    for (int i = 0; i < 8; ++i) {
      blocks.push_back(std::malloc(sizeof(Probe) + 16));
      std::memset(blocks.back(), 0xAA, sizeof(Probe) + 16);
    }
    ((mark == kMark && text == std::string(100, 'q')) ? whole : damaged)++;
    for (void* b : blocks) std::free(b);
  }
};

struct TagA;
struct TagB;

// What one thread does: uses its object twice and records where it was.
void UseProbe(std::vector<const Probe*>* seen, int i) {
  Probe& p = PerThread<Probe>();
  p.text.assign(100, 'q');
  (*seen)[i] = &PerThread<Probe>() == &p ? &p : nullptr;
}

TEST(PerThreadTest, EachThreadHasItsOwnObjectDestroyedWholeWhenTheThreadEnds) {
  made = whole = damaged = 0;
  constexpr int kEach = 40;
  std::vector<const Probe*> seen(2 * kEach);
  for (int i = 0; i < kEach; ++i) {
    std::thread t(UseProbe, &seen, i);
    t.join();
  }
  for (int i = kEach; i < 2 * kEach; ++i) {
    auto t = Thread::Start(kConnectionStack, [&seen, i] { UseProbe(&seen, i); });
    ASSERT_TRUE(t.ok()) << t.error().message();
    t->Join();
  }
  // Two threads that hold their objects at the same time see different ones.
  std::vector<const Probe*> together(2);
  std::mutex mu;
  std::condition_variable cv;
  int holding = 0;
  auto hold = [&](int i) {
    UseProbe(&together, i);
    std::unique_lock<std::mutex> l(mu);
    ++holding;
    cv.notify_all();
    cv.wait(l, [&] { return holding == 2; });
  };
  std::thread a(hold, 0), b(hold, 1);
  a.join();
  b.join();

  for (const Probe* p : seen) EXPECT_NE(p, nullptr);
  ASSERT_NE(together[0], nullptr);
  EXPECT_NE(together[0], together[1]);
  EXPECT_EQ(made.load(), 2 * kEach + 2);
  EXPECT_EQ(whole.load(), 2 * kEach + 2);
  EXPECT_EQ(damaged.load(), 0);
}

TEST(PerThreadTest, TagsKeepUsesOfOneTypeApart) {
  std::string& a = PerThread<std::string, TagA>();
  std::string& b = PerThread<std::string, TagB>();
  a = "a";
  b = "b";
  EXPECT_NE(&a, &b);
  EXPECT_EQ((PerThread<std::string, TagA>()), "a");
}

}  // namespace
}  // namespace tb::platform
