/*
 * Checks that an ok Error stays ok through Wrap and that wrapping builds messages with the
 * outermost context first. Every wrapped kind and the errno stay reachable through the chain. Join
 * and Result are checked with both ok and failed parts.
 */
#include "base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace tb {
namespace {

TEST(Error, OkAndWrapping) {
  Error ok;
  EXPECT_TRUE(ok.ok());
  EXPECT_TRUE(ok.Wrap("ctx").ok());
  EXPECT_EQ(ok.message(), "");

  Error inner = Error::FromErrno(ENOENT, "open a.json");
  EXPECT_EQ(inner.message(), "open a.json: no such file or directory");
  EXPECT_EQ(inner.kind(), ErrorKind::kNotFound);

  // WrapAs gives the outer error its own kind, while Is still finds kNotFound in the inner cause.
  // sys_errno reaches through both layers.
  Error outer = inner.Wrap("saving configuration").WrapAs(ErrorKind::kInvalidConfig, "invalid configuration");
  EXPECT_EQ(outer.message(), "invalid configuration: saving configuration: open a.json: no such file or directory");
  EXPECT_EQ(outer.kind(), ErrorKind::kInvalidConfig);
  EXPECT_TRUE(outer.Is(ErrorKind::kNotFound));
  EXPECT_TRUE(outer.Is(ErrorKind::kInvalidConfig));
  EXPECT_FALSE(outer.Is(ErrorKind::kPermission));
  EXPECT_EQ(outer.sys_errno(), ENOENT);
  // cause() drops only the outermost layer of the message.
  EXPECT_EQ(outer.cause().message(), "saving configuration: open a.json: no such file or directory");
}

TEST(Error, JoinKeepsEveryKindAndSkipsOk) {
  EXPECT_TRUE(Join({Error(), Error()}).ok());
  // Join skips the ok Error and joins the messages with newlines. Its own kind is kOther, while Is
  // matches the kind of any member.
  Error j = Join({Error::New("first"), Error(), Error::New(ErrorKind::kPermission, "second")});
  EXPECT_EQ(j.message(), "first\nsecond");
  EXPECT_TRUE(j.Is(ErrorKind::kPermission));
  EXPECT_EQ(j.kind(), ErrorKind::kOther);
}

TEST(Result, HoldsValueOrError) {
  Result<int> v = 5;
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, 5);
  EXPECT_TRUE(v.error().ok());
  Result<int> e = Error::New(ErrorKind::kTimeout, "late");
  ASSERT_FALSE(e.ok());
  EXPECT_TRUE(e.error().Is(ErrorKind::kTimeout));
}

}  // namespace
}  // namespace tb
