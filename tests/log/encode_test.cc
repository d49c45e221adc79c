/*
 * Table tests for the low-level encoders: JSON string quoting with and without HTML escapes, RFC
 * 3339 timestamps with offsets and fraction styles, floats in general and JSON style, and
 * durations. Each case calls one encoder and compares the exact bytes it appended.
 */
#include "log/encode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tb::log {
namespace {

using std::chrono::nanoseconds;

TEST(EncodeTest, JsonString) {
  struct Case {
    std::string in;
    bool html;
    std::string want;
  };
  const Case cases[] = {
      {"plain", false, R"("plain")"},
      {"a\"b\\c", false, R"("a\"b\\c")"},
      {"<a&b>", true, R"("\u003ca\u0026b\u003e")"},
      {"<a&b>", false, R"("<a&b>")"},
      {"\n\r\t\b\f", false, R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f", 2), false, R"("\u0001\u001f")"},
      {std::string("nul\0x", 5), false, R"("nul\u0000x")"},
      {"caf\xC3\xA9", false, "\"caf\xC3\xA9\""},
      {"bad\xFF\xC3", false, R"("bad\ufffd\ufffd")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", false, R"("\u2028\u2029")"},
      {"", false, R"("")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out;
    AppendJsonString(&out, c.in, c.html);
    EXPECT_EQ(out, c.want);
  }
}

// The writer skips plain text a word at a time: a byte that needs an escape
// must be caught wherever it falls within or after a word, and bytes next to
// the escaped ranges must pass as they are.
TEST(EncodeTest, JsonStringEscapesAtEveryPosition) {
  struct Case {
    std::string bytes;
    bool html;
    std::string want;
  };
  // These bytes sit at the edges of the escaped ranges: 0x1f is escaped but space and 0x7f are
  // not, and "=" passes even in html mode.
  const Case cases[] = {
      {"\"", false, "\\\""},
      {"\\", false, "\\\\"},
      {"\n", false, "\\n"},
      {"\x01", false, "\\u0001"},
      {"\x1f", false, "\\u001f"},
      {" ", false, " "},
      {"\x7f", false, "\x7f"},
      {"!", false, "!"},
      {"[", false, "["},
      {"]", false, "]"},
      {"<", false, "<"},
      {"<", true, "\\u003c"},
      {">", true, "\\u003e"},
      {"&", true, "\\u0026"},
      {"=", true, "="},
      {"\xff", false, "\\ufffd"},
      {"\xc3\xa9", true, "\xc3\xa9"},
      {"\xe2\x80\xa8", false, "\\u2028"},
  };
  for (const auto& c : cases) {
    // Lengths around 8 and 16 put the byte just before, on and after each 8-byte word boundary; 70
    // adds several whole words and a short tail.
    for (size_t len : {1, 7, 8, 9, 15, 16, 17, 24, 70}) {
      for (size_t pos = 0; pos < len; ++pos) {
        std::string s(len, 'a');
        // A multi-byte replacement lengthens the string, so the expected tail starts at pos plus
        // the replacement's length.
        s.replace(pos, 1, c.bytes);
        const std::string want = "\"" + s.substr(0, pos) + c.want + s.substr(pos + c.bytes.size()) + "\"";
        // The prefix checks that the quoted string is appended and out is not overwritten.
        std::string out = "prefix";
        AppendJsonString(&out, s, c.html);
        ASSERT_EQ(out, "prefix" + want) << testing::PrintToString(c.bytes) << " at " << pos << " of " << len;
      }
    }
  }
}

TEST(EncodeTest, Rfc3339) {
  const SysTime t = SysTime(std::chrono::seconds(1772456709));  // 2026-03-02T13:05:09Z
  struct Case {
    SysTime t;
    int offset;
    Fraction f;
    std::string want;
  };
  // The offset is in seconds east of UTC and shifts the printed clock: +7h turns 13:05 into 20:05,
  // and -5h30m turns it into 07:35. kTrimmed drops trailing zeros (120000000ns gives .12) and
  // omits a zero fraction entirely, while kMillis prints three digits even when they are zero. One
  // nanosecond before the epoch checks that a negative time rounds down to the previous second.
  const Case cases[] = {
      {t, 0, Fraction::kTrimmed, "2026-03-02T13:05:09Z"},
      {t + nanoseconds(120'000'000), 0, Fraction::kTrimmed, "2026-03-02T13:05:09.12Z"},
      {t + nanoseconds(1), 7 * 3600, Fraction::kTrimmed, "2026-03-02T20:05:09.000000001+07:00"},
      {t + nanoseconds(123'456'789), -(5 * 3600 + 30 * 60), Fraction::kMillis, "2026-03-02T07:35:09.123-05:30"},
      {t, 0, Fraction::kMillis, "2026-03-02T13:05:09.000Z"},
      {SysTime(nanoseconds(-1)), 0, Fraction::kTrimmed, "1969-12-31T23:59:59.999999999Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out;
    AppendRfc3339(&out, c.t, c.offset, c.f);
    EXPECT_EQ(out, c.want);
    // FormatRfc3339 takes no fraction argument, so it is compared only in the trimmed cases.
    if (c.f == Fraction::kTrimmed) {
      EXPECT_EQ(out, FormatRfc3339(c.t, c.offset));
    }
  }
}

TEST(EncodeTest, Float) {
  struct Case {
    double v;
    std::string general, json;
  };
  // Both styles print 1e20 in full and switch to an exponent at 1e21. For small values, general
  // writes 1.5e-05 with a two-digit exponent where JSON writes 0.000015, and at 1e-7 JSON also
  // uses an exponent but drops the leading zero. NaN and the infinities become words.
  const Case cases[] = {
      {0, "0", "0"},
      {1.5, "1.5", "1.5"},
      {-2.25, "-2.25", "-2.25"},
      {100, "100", "100"},
      {0.1, "0.1", "0.1"},
      {1e20, "100000000000000000000", "100000000000000000000"},
      {1e21, "1e+21", "1e+21"},
      {1.5e-5, "1.5e-05", "0.000015"},
      {1e-7, "1e-07", "1e-7"},
      {0.0001, "0.0001", "0.0001"},
      {123456789.125, "123456789.125", "123456789.125"},
      {5e-324, "5e-324", "5e-324"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN", "NaN"},
      {-std::numeric_limits<double>::infinity(), "-Inf", "-Inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.general);
    std::string g, j;
    AppendFloat(&g, c.v, FloatStyle::kGeneral);
    AppendFloat(&j, c.v, FloatStyle::kJson);
    EXPECT_EQ(g, c.general);
    EXPECT_EQ(j, c.json);
  }
}

TEST(EncodeTest, Duration) {
  using namespace std::chrono_literals;
  struct Case {
    nanoseconds d;
    std::string want;
  };
  // Durations under a microsecond print in ns, then µs, ms and s. From a minute up they print as
  // hours, minutes and seconds with zero parts kept, so 2h gives 2h0m0s; a negative sign goes in
  // front.
  const Case cases[] = {
      {0ns, "0s"},          {1ns, "1ns"},          {1500ns, "1.5\xC2\xB5s"}, {1500us, "1.5ms"},
      {1s, "1s"},           {1500ms, "1.5s"},      {90s, "1m30s"},           {2h, "2h0m0s"},
      {-1500ms, "-1.5s"},   {3723s + 5ms, "1h2m3.005s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out;
    AppendDuration(&out, c.d);
    EXPECT_EQ(out, c.want);
  }
}

}  // namespace
}  // namespace tb::log
