#include "platform/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>

namespace tb::platform {
namespace {

TEST(Thread, RunsOnTheStackItAskedFor) {
  size_t stack = 0;
  auto t = Thread::Start(kConnectionStack, [&] {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, &stack);
      pthread_attr_destroy(&attr);
    }
  });
  ASSERT_TRUE(t.ok()) << t.error().message();
  t->Join();
  EXPECT_GE(stack, kConnectionStack);
  // Small: a sixteenth of the usual 8 MiB default, more only under sanitizers.
  EXPECT_LE(stack, 4 * kConnectionStack + 64 * 1024);
}

// A start that fails is an error value: nothing runs, nothing is thrown, and
// the next start works.
TEST(Thread, FailedStartIsAnError) {
  std::atomic<int> ran{0};
  Thread::TEST_FailStarts(1);
  auto failed = Thread::Start(kConnectionStack, [&] { ++ran; });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().sys_errno(), EAGAIN);
  auto t = Thread::Start(kConnectionStack, [&] { ++ran; });
  ASSERT_TRUE(t.ok()) << t.error().message();
  t->Join();
  EXPECT_EQ(ran.load(), 1);
}

}  // namespace
}  // namespace tb::platform
