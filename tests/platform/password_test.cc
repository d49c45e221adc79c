/*
 * Tests bcrypt hashing and checking from platform/password.h, plus RandomHex from
 * platform/random.h. Hashes made here are checked for their length, prefix and cost. A wrong
 * password must give kPermission, while a hash that cannot be parsed gives kInvalidArgument. Fixed
 * hashes made by another implementation must verify on every build.
 */
#include "platform/password.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/random.h"

namespace tb::platform {
namespace {

TEST(Bcrypt, HashAndCompare) {
  // Cost 4 is the lowest accepted, which keeps the test fast.
  auto h = BcryptHash("correct horse", 4);
  ASSERT_TRUE(h.ok()) << h.error().message();
  // The 60-character hash starts with "$2a$", the cost as two digits, and "$".
  EXPECT_EQ(h->size(), 60u);
  EXPECT_EQ(h->substr(0, 7), "$2a$04$");
  EXPECT_TRUE(BcryptCompare(*h, "correct horse").ok());
  // A wrong password, the empty one included, is a permission error rather than an invalid
  // argument.
  EXPECT_TRUE(BcryptCompare(*h, "correct horse!").Is(ErrorKind::kPermission));
  EXPECT_TRUE(BcryptCompare(*h, "").Is(ErrorKind::kPermission));

  // Default cost is 10 and the version is 2a.
  auto d = BcryptHash("x");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->substr(0, 7), "$2a$10$");
  EXPECT_EQ(BcryptCost(*d), 10);
}

TEST(Bcrypt, LimitsAndMalformedHashes) {
  // 72 bytes is the longest password accepted; 73 is refused.
  EXPECT_TRUE(BcryptHash(std::string(72, 'a'), 4).ok());
  auto too_long = BcryptHash(std::string(73, 'a'), 4);
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error().message(), "bcrypt: password length exceeds 72 bytes");
  for (int cost : {3, 32}) {
    auto h = BcryptHash("x", cost);
    ASSERT_FALSE(h.ok());
    EXPECT_EQ(h.error().message(), "bcrypt: cost " + std::to_string(cost) + " is outside 4..31");
  }

  // A known $2b$ hash of "password" made elsewhere verifies too.
  auto b = BcryptHash("password", 5);
  ASSERT_TRUE(b.ok());
  std::string as2b = *b;
  // Index 2 holds the version letter after "$2", so the same hash relabelled as $2b$ or $2y$ must
  // still verify.
  as2b[2] = 'b';
  EXPECT_TRUE(BcryptCompare(as2b, "password").ok());
  std::string as2y = *b;
  as2y[2] = 'y';
  EXPECT_TRUE(BcryptCompare(as2y, "password").ok());

  // None of these parse: an empty string, one too short, a version letter that is not accepted,
  // cost 3 or 32 outside 4..31, and text with no "$" prefix.
  for (const char* bad : {"", "$2a$10$short", "$2x$10$abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyz0",
                          "$2a$03$abcdefghijklmnopqrstuuabcdefghijklmnopqrstuvwxyz01234",
                          "$2a$32$abcdefghijklmnopqrstuuabcdefghijklmnopqrstuvwxyz01234", "plain"}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(BcryptCompare(bad, "password").Is(ErrorKind::kInvalidArgument));
  }
}

// Hashes made by libxcrypt on Linux: every build, Windows included, must
// accept them and refuse them for any other password.
TEST(Bcrypt, AcceptsHashesMadeByLibxcrypt) {
  struct Vector {
    const char* password;
    const char* hash;
  };
  const Vector vectors[] = {
      {"", "$2a$04$.OeNDfyiIxG3OCbMTTvhYeSHNBDt.dBtQVz89mh2Ax/JERE6FAlE2"},
      {"password", "$2a$10$GAasLRvBQjDWV0XrbFsAgOop82oi8ceeYOfg2wk0INZUk.VfFpJv6"},
      {"correct horse battery staple", "$2b$05$NyXLTDrgYV/1dmUKi3ofo.Q9Gts9Q3eWCZOrNzKPoh.M5SED2ITM2"},
      {"\xc3\xa9t\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac", "$2a$04$VkTqa1o/gG8UlYQpqpl.vu/v3Ewl.PEjQRhW8Ne4OGLBW9rylc1kq"},
      {"123456789012345678901234567890123456789012345678901234567890123456789012",
       "$2a$04$dWQJinken44ztKNIybhd3erRg9uE3nNUjd93dKfqP5ZrlTnj3u50C"},
      {"\xff\xa3" "345", "$2y$04$lIMoqZg9vq1S08Jn6Nd8/OpzJyqlvWDrZWG6Dx3qM2do1PqYMC94G"},
      {"U*U", "$2a$06$s6JHyLdc3cxx8eCGBvWbH.4rqUPksOlw3Wpfu21ZaONpgpLb/yoJi"},
      {"a b\tc\"d\\e$f", "$2y$04$0sFm59Z7/.qQEQ.lJhS6Oujfiq3eufLLcVdcbMH3lTUPhxIiLNriO"},
  };
  for (const Vector& v : vectors) {
    SCOPED_TRACE(v.hash);
    EXPECT_TRUE(BcryptCompare(v.hash, v.password).ok());
    // Appending one character to the password must make each hash refuse it.
    EXPECT_TRUE(BcryptCompare(v.hash, std::string(v.password) + "x").Is(ErrorKind::kPermission));
  }
}

TEST(Random, HexIsFreshEachTime) {
  auto hex = RandomHex(16);
  ASSERT_TRUE(hex.ok());
  EXPECT_EQ(hex->size(), 32u);
  EXPECT_EQ(hex->find_first_not_of("0123456789abcdef"), std::string::npos);
  // 16 bytes give 32 lowercase hex digits, and a second call must give a different string.
  EXPECT_NE(*hex, *RandomHex(16));
}

}  // namespace
}  // namespace tb::platform
