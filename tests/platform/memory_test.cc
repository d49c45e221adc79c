#include "platform/memory.h"

#include <gtest/gtest.h>

#include <utility>

namespace tb::platform {
namespace {

TEST(PageBlockTest, ZeroedWritableAndMovedWhole) {
  constexpr size_t kSize = 16 << 20;
  PageBlock a(kSize);
  ASSERT_NE(a.data(), nullptr);
  ASSERT_EQ(a.size(), kSize);
  EXPECT_EQ(a.data()[0], 0);
  EXPECT_EQ(a.data()[kSize - 1], 0);
  a.data()[0] = 'a';
  a.data()[kSize - 1] = 'z';

  PageBlock b(std::move(a));
  EXPECT_EQ(a.data(), nullptr);
  EXPECT_EQ(a.size(), 0u);
  ASSERT_EQ(b.size(), kSize);
  EXPECT_EQ(b.data()[0], 'a');
  EXPECT_EQ(b.data()[kSize - 1], 'z');

  // Assigning over a block gives the old one back and takes the new one.
  PageBlock c(4096);
  c = std::move(b);
  EXPECT_EQ(b.data(), nullptr);
  EXPECT_EQ(c.data()[kSize - 1], 'z');

  EXPECT_EQ(PageBlock(0).data(), nullptr);
}

}  // namespace
}  // namespace tb::platform
