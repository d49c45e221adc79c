#include "base/netaddr.h"

#include <gtest/gtest.h>

namespace tb {
namespace {

TEST(IPAddr, ParseAndPrint) {
  struct Case {
    std::string in;
    bool ok;
    std::string out;
    bool loopback;
  } cases[] = {
      {"127.0.0.1", true, "127.0.0.1", true},
      {"127.8.9.10", true, "127.8.9.10", true},
      {"0.0.0.0", true, "0.0.0.0", false},
      {"::1", true, "::1", true},
      {"::", true, "::", false},
      {"::ffff:127.0.0.1", true, "::ffff:127.0.0.1", true},
      {"2001:db8::1", true, "2001:db8::1", false},
      {"localhost", false, "", false},
      {"1.2.3", false, "", false},
      {"01.2.3.4", false, "", false},
      {"256.1.1.1", false, "", false},
      {"fe80::1%eth0", false, "", false},  // zones only where allowed
      {"", false, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto ip = IPAddr::Parse(c.in);
    ASSERT_EQ(ip.has_value(), c.ok);
    if (!ip) continue;
    EXPECT_EQ(ip->String(), c.out);
    EXPECT_EQ(ip->IsLoopback(), c.loopback);
  }
  auto z = IPAddr::Parse("fe80::1%eth0", true);
  ASSERT_TRUE(z);
  EXPECT_EQ(z->String(), "fe80::1%eth0");
  EXPECT_EQ(IPAddr::Parse("::ffff:10.1.2.3")->Unmap().String(), "10.1.2.3");
}

TEST(JoinHostPort, BracketsIPv6) {
  EXPECT_EQ(JoinHostPort("0.0.0.0", 2121), "0.0.0.0:2121");
  EXPECT_EQ(JoinHostPort("::", 2121), "[::]:2121");
  EXPECT_EQ(JoinHostPort("", 2121), ":2121");
}

}  // namespace
}  // namespace tb
