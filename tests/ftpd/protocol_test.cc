// The engine's pure protocol pieces: command-line splitting, PORT/EPRT
// parsing, path cleaning, listing lines and FTP times.
#include <gtest/gtest.h>

#include "ftpd/engine/addr.h"
#include "ftpd/engine/lines.h"
#include "ftpd/engine/listing.h"
#include "ftpd/engine/paths.h"

namespace tb::ftpd::engine {
namespace {

// Feeds one chunk and drains every complete line, turning too_long entries into a marker so
// vectors of strings can be compared. A trailing partial line stays in the reader until the next
// Feed.
std::vector<std::string> Lines(LineReader& r, std::string_view in) {
  r.Feed(in);
  std::vector<std::string> out;
  while (auto l = r.Next()) out.push_back(l->too_long ? "<too long>" : l->text);
  return out;
}

TEST(LineReaderTest, SplitsAndCleans) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
  } cases[] = {
      {"USER a\r\nPASS b\r\n", {"USER a", "PASS b"}},
      {"NOOP\n", {"NOOP"}},
      {"NOOP", {}},                                   // no line end yet
      {"\xff\xf4\xff\xf2" "ABOR\r\n", {"ABOR"}},      // IAC IP, IAC DM before ABOR
      {"RETR a\xff\xff" "b\r\n", {"RETR a\xff" "b"}}, // IAC IAC is a literal 0xFF
      {"\xff\xfb\x01NOOP\r\n", {"NOOP"}},             // IAC WILL ECHO
      {"MKD a b \r\n", {"MKD a b "}},                 // blanks kept
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // A fresh reader for each case with a 64-byte cap, so one case's leftover partial line cannot
    // leak into the next.
    LineReader r(64);
    EXPECT_EQ(Lines(r, c.in), c.want);
  }
}

// The expected strings carry explicit lengths because they contain NUL bytes. CR is followed by a
// NUL and LF becomes NUL, so "\r\n226 Done" cannot start a forged second reply.
TEST(LineReaderTest, ReplyTextCarriesNoLineEnd) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain \"name\"", "plain \"name\""},
      {"a\rb", std::string("a\r\0b", 4)},
      {"a\nb", std::string("a\0b", 3)},
      {"a\r\n226 Done", std::string("a\r\0\0" "226 Done", 12)},
  };
  for (const auto& c : cases) {
    std::string out = "257 ";
    AppendReplyText(&out, c.in);
    EXPECT_EQ(out, "257 " + c.want);
  }
}

TEST(LineReaderTest, OverlongLineIsReportedOnceAndSkipped) {
  // With a cap of 16, forty x's without a line end already exceed it, so the overflow is reported
  // before any newline arrives.
  LineReader r(16);
  auto got = Lines(r, std::string(40, 'x'));
  EXPECT_EQ(got, std::vector<std::string>{"<too long>"});
  // More of the same line: discarded, not buffered, not reported again.
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(Lines(r, std::string(1000, 'y')).empty());
  // zz\r\n ends the overlong line, which is dropped whole, so only NOOP comes out.
  EXPECT_EQ(Lines(r, "zz\r\nNOOP\r\n"), std::vector<std::string>{"NOOP"});
  // Exactly the cap is fine.
  EXPECT_EQ(Lines(r, std::string(16, 'a') + "\r\n"), std::vector<std::string>{std::string(16, 'a')});
}

// Four address bytes, then the port as high*256+low: 4,1 is 4*256+1 = 1025, and 255,255 is 65535.
TEST(AddrTest, ParsePort) {
  struct Case {
    std::string in;
    bool ok;
    std::string ip;
    int port;
  } cases[] = {
      {"127,0,0,1,4,1", true, "127.0.0.1", 1025},
      {"10,1,2,3,255,255", true, "10.1.2.3", 65535},
      {"127,0,0,1,0,0", false, "", 0},      // port 0
      {"127,0,0,1,4", false, "", 0},        // five fields
      {"127,0,0,1,4,1,1", false, "", 0},    // seven fields
      {"256,0,0,1,4,1", false, "", 0},      // out of range
      {"127,0,0,-1,4,1", false, "", 0},
      {"127,0,0,1,4,1 ", false, "", 0},     // trailing blank
      {"127,0,0,1,,1", false, "", 0},
      {"0127,0,0,1,4,1", false, "", 0},     // four digits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto hp = ParsePort(c.in);
    ASSERT_EQ(hp.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(hp->ip.String(), c.ip);
      EXPECT_EQ(hp->port, c.port);
    }
  }
}

// The first character is the delimiter and the family must match the address: 1 for IPv4, 2 for
// IPv6. An IPv4-mapped IPv6 address comes back in dotted form.
TEST(AddrTest, ParseEprt) {
  struct Case {
    std::string in;
    bool ok;
    std::string ip;
    int port;
  } cases[] = {
      {"|1|127.0.0.1|5000|", true, "127.0.0.1", 5000},
      {"|2|::1|5000|", true, "::1", 5000},
      {"!1!10.0.0.1!21!", true, "10.0.0.1", 21},
      {"|2|::ffff:127.0.0.1|5000|", true, "127.0.0.1", 5000},
      {"|1|::1|5000|", false, "", 0},          // family mismatch
      {"|2|127.0.0.1|5000|", false, "", 0},
      {"|3|127.0.0.1|5000|", false, "", 0},
      {"|1|127.0.0.1|70000|", false, "", 0},
      {"|1|127.0.0.1|0|", false, "", 0},
      {"|1|127.0.0.1|5000", false, "", 0},
      {"|1|127.0.0.1|50|00|", false, "", 0},
      {" 1 127.0.0.1 5000 ", false, "", 0},    // blank is no delimiter
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto hp = ParseEprt(c.in);
    ASSERT_EQ(hp.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(hp->ip.String(), c.ip);
      EXPECT_EQ(hp->port, c.port);
    }
  }
  // The reverse of PORT's arithmetic: 50001 = 195*256+81.
  EXPECT_EQ(PasvReplyText(*IPAddr::Parse("10.0.0.7"), 50001), "Entering Passive Mode (10,0,0,7,195,81).");
  EXPECT_EQ(EpsvReplyText(50001), "Entering Extended Passive Mode (|||50001|).");
}

// JoinPath never climbs above the root, treats backslashes as separators, drops empty, '.' and
// trailing segments, and keeps '...' as an ordinary name.
TEST(PathsTest, JoinAndClean) {
  struct Case {
    std::string cwd, arg, want;
  } cases[] = {
      {"/", "", "/"},
      {"/a", "", "/a"},
      {"/a", "b", "/a/b"},
      {"/a", "/b", "/b"},
      {"/a/b", "..", "/a"},
      {"/", "../../etc/passwd", "/etc/passwd"},
      {"/a", "..\\..\\x", "/x"},
      {"/", "./a//b/./c/", "/a/b/c"},
      {"/", "my file.txt", "/my file.txt"},
      {"/", "ünï cødé", "/ünï cødé"},
      {"/", "...", "/..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cwd + " + " + c.arg);
    EXPECT_EQ(JoinPath(c.cwd, c.arg), c.want);
  }
  // Quotes inside the path are doubled in the quoted form used by 257 replies.
  EXPECT_EQ(QuotePath("/say \"hi\""), "\"/say \"\"hi\"\"\"");
  EXPECT_EQ(BaseName("/a/b c"), "b c");
}

TEST(ListingTest, Lines) {
  // A fixed now keeps the output stable. Two hours back crosses midnight to Dec 15 22:00, while a
  // time about 400 days earlier shows the year in place of the clock.
  SysTime now = SysTime(std::chrono::sys_days(std::chrono::year(2026) / 12 / 16).time_since_epoch());
  FileInfo f{"a file.txt", 1234, 0644, false, now - std::chrono::hours(2)};
  EXPECT_EQ(ListLine(f, now), "-rw-r--r-- 1 ftp ftp         1234 Dec 15 22:00 a file.txt");
  FileInfo old{"old", 0, 0755, true, now - std::chrono::hours(24 * 400)};
  EXPECT_EQ(ListLine(old, now), "drwxr-xr-x 1 ftp ftp            0 Nov 11  2025 old");
  // Directories get no size fact and a different perm set; modify is written as YYYYMMDDHHMMSS.
  EXPECT_EQ(FactsLine(f), "type=file;size=1234;modify=20261215220000;perm=adfrw;unix.mode=0644; a file.txt");
  EXPECT_EQ(FactsLine(old), "type=dir;modify=20251111000000;perm=cdeflmp;unix.mode=0755; old");
}

TEST(ListingTest, FtpTime) {
  auto t = ParseFtpTime("20260102030405");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(FtpTime(*t), "20260102030405");
  // A fractional part after a dot is accepted; .250 parses to 250 ms past the whole second.
  auto frac = ParseFtpTime("20260102030405.250");
  ASSERT_TRUE(frac.has_value());
  EXPECT_EQ((*frac - *t), std::chrono::milliseconds(250));
  for (const char* bad : {"2026010203040", "20261302030405", "20260230030405", "2026010203040x",
                          "20260102250405", "20260102030405.", "20260102030405x1", "-2026010203040",
                          // Beyond what a time stamp holds (years 1678 to 2261).
                          "99991231235960", "22630101000000", "00000101000000", "16770101000000"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseFtpTime(bad).has_value());
  }
  // 2261 is still accepted at the edge of the range, while 2263 in the list above is rejected.
  auto last = ParseFtpTime("22610101000000");
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(FtpTime(*last), "22610101000000");
}

}  // namespace
}  // namespace tb::ftpd::engine
