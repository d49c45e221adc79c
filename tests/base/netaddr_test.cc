/*
 * Tests the address helpers. IPAddr::Parse and String round-trip IPv4 and IPv6 text, checked on
 * fixed tables and, outside Windows, against inet_pton and inet_ntop. SplitHostPort separates host
 * and port and needs brackets around IPv6. ParsePortNumber accepts plain decimals up to 65535, and
 * JoinHostPort brackets IPv6 hosts.
 */
#include "base/netaddr.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <arpa/inet.h>
#endif

#include <cstring>
#include <random>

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
  // Unmap turns an IPv4-mapped IPv6 address back into its IPv4 form.
  EXPECT_EQ(IPAddr::Parse("::ffff:10.1.2.3")->Unmap().String(), "10.1.2.3");
}

#ifndef _WIN32
// The parser and the printer give what the C library gives, for the forms
// that trip parsers up and for random addresses. (Linux's C library is the
// reference: Windows' differs in corner forms, such as a leading zero in
// the IPv4 part of an IPv6 address and the printing of ::ffff:0.0.0.0.)
TEST(IPAddr, SameAsTheSystemLibrary) {
  const char* texts[] = {
      "1.2.3.4", "0.0.0.0", "255.255.255.255", "1.2.3.04", "1.2.3.256", "1.2.3", "1.2.3.4.5", "1..2.3",
      ".1.2.3", "1.2.3.", "1.2.3.4 ", "+1.2.3.4", "0x1.2.3.4", "::", "::1", "1::", "1:2:3:4:5:6:7:8",
      "1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7::", "::2:3:4:5:6:7:8", "1:2:3:4:5:6:7::8", "1::2::3", ":1::2", "1::2:",
      "1:::2", ":::", "12345::", "abcd:EF01::", "g::", "::ffff:1.2.3.4", "::1.2.3.4", "1:2:3:4:5:6:1.2.3.4",
      "1:2:3:4:5:6:7:1.2.3.4", "::1.2.3", "::1.2.3.4:5", "::ffff:01.2.3.4", "1:2:3:4:5::1.2.3.4",
      "::0:1.2.3.4", "fe80::", "0:0:0:0:0:0:0:0", "0:0:1:0:0:0:1:0", "1:0:0:2:0:0:3:4", "2001:db8:0:0:1:0:0:1",
      ":", "1", "::ffff:0.0.0.0", "::ffff:1:2", "0:0:0:0:0:ffff:1.2.3.4", "::0:0:ffff:1.2.3.4", "::1:2",
  };
  for (const char* t : texts) {
    SCOPED_TRACE(t);
    const std::string_view text(t);
    unsigned char want[16];
    // Text without a colon is taken as IPv4, so only the first 4 bytes are compared; otherwise all
    // 16 are.
    const bool v4 = text.find(':') == std::string_view::npos;
    const bool ok = inet_pton(v4 ? AF_INET : AF_INET6, t, want) == 1;
    auto got = IPAddr::Parse(text);
    ASSERT_EQ(got.has_value(), ok);
    if (!ok) continue;
    EXPECT_EQ(std::memcmp(got->bytes.data(), want, v4 ? 4 : 16), 0);
    char back[INET6_ADDRSTRLEN];
    ASSERT_NE(inet_ntop(v4 ? AF_INET : AF_INET6, want, back, sizeof back), nullptr);
    EXPECT_EQ(got->String(), back);
  }
  // Printing: addresses with runs of zeros where the shortening must choose.
  std::mt19937 rng(20);
  // About two bytes in three are zero, so runs of zero groups of different lengths appear and the
  // "::" shortening must pick the right run. The fixed seed makes any failure repeat.
  for (int i = 0; i < 20000; ++i) {
    IPAddr a;
    for (auto& b : a.bytes) b = (rng() % 3 == 0) ? static_cast<uint8_t>(rng()) : 0;
    // Every seventh address gets ff in bytes 10 and 11. When bytes 0 to 9 also come out zero, it
    // takes the mapped ::ffff:a.b.c.d form.
    if (i % 7 == 0) a.bytes[10] = a.bytes[11] = 0xff;
    char want[INET6_ADDRSTRLEN];
    ASSERT_NE(inet_ntop(AF_INET6, a.bytes.data(), want, sizeof want), nullptr);
    ASSERT_EQ(a.String(), want);
    // Parsing the printed text must give the same 16 bytes back.
    auto back = IPAddr::Parse(want);
    ASSERT_TRUE(back.has_value()) << want;
    ASSERT_EQ(back->bytes, a.bytes) << want;
  }
}
#endif

// A missing port is an error unless port_optional is set, and then has_port tells the two cases
// apart. An empty host or port is accepted and the port text is not checked. An IPv6 host must be
// in brackets, and anything after "]" other than ":port" is refused.
TEST(SplitHostPort, Forms) {
  struct Case {
    const char* in;
    bool port_optional;
    bool ok;
    const char* host;
    const char* port;
    bool has_port;
  } cases[] = {
      {"127.0.0.1:21", false, true, "127.0.0.1", "21", true},
      {"[::1]:21", false, true, "::1", "21", true},
      {"[fe80::1%eth0]:21", false, true, "fe80::1%eth0", "21", true},
      {":21", false, true, "", "21", true},
      {"[]:21", false, true, "", "21", true},
      {"host:", false, true, "host", "", true},
      {"1.2.3.4:abc", false, true, "1.2.3.4", "abc", true},  // the port is the caller's to check
      {"host", false, false, "", "", false},
      {"host", true, true, "host", "", false},
      {"[::1]", false, false, "", "", false},
      {"[::1]", true, true, "::1", "", false},
      {"::1:21", false, false, "", "", false},  // IPv6 needs brackets
      {"[::1", false, false, "", "", false},
      {"[::1]x", true, false, "", "", false},
      {"[::1]:1:2", false, false, "", "", false},
      {"[::1]:[2]", false, false, "", "", false},
      {"a]b:21", false, false, "", "", false},
      {"a:b:21", true, false, "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto hp = SplitHostPort(c.in, c.port_optional);
    ASSERT_EQ(hp.has_value(), c.ok);
    if (!hp) continue;
    EXPECT_EQ(hp->host, c.host);
    EXPECT_EQ(hp->port, c.port);
    EXPECT_EQ(hp->has_port, c.has_port);
  }
  EXPECT_EQ(ParsePortNumber("0"), 0);
  EXPECT_EQ(ParsePortNumber("65535"), 65535);
  // ParsePortNumber takes only plain decimal digits from 0 to 65535, with no sign, no space and no
  // empty string.
  for (const char* bad : {"", "65536", "99999", "123456", "-1", "+1", "1a", " 1"}) {
    EXPECT_FALSE(ParsePortNumber(bad).has_value()) << bad;
  }
}

TEST(JoinHostPort, BracketsIPv6) {
  // A host containing a colon is bracketed, and an empty host leaves just ":port".
  EXPECT_EQ(JoinHostPort("0.0.0.0", 2121), "0.0.0.0:2121");
  EXPECT_EQ(JoinHostPort("::", 2121), "[::]:2121");
  EXPECT_EQ(JoinHostPort("", 2121), ":2121");
}

}  // namespace
}  // namespace tb
