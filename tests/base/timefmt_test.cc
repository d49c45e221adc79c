/*
 * Tests RFC 3339 parsing and formatting, and the UTC calendar breakdown given to strftime. Texts
 * that parse are formatted back in their own offset at a chosen fraction precision. Texts naming
 * one instant in different offsets must give equal times. Malformed texts must be refused, and
 * each std::tm field UtcFields fills is checked for chosen instants.
 */
#include "base/timefmt.h"

#include <gtest/gtest.h>

namespace tb {
namespace {

TEST(Rfc3339, FormatAndParseRoundTrip) {
  struct Case {
    std::string text;
    Fraction fraction;
    std::string formatted;  // formatted again in the parsed offset
  } cases[] = {
      {"2026-12-16T12:34:56Z", Fraction::kTrimmed, "2026-12-16T12:34:56Z"},
      {"2026-12-16T12:34:56.120Z", Fraction::kTrimmed, "2026-12-16T12:34:56.12Z"},
      {"2026-12-16T12:34:56.123456789+07:00", Fraction::kTrimmed, "2026-12-16T12:34:56.123456789+07:00"},
      {"2026-12-16T12:34:56.5-03:30", Fraction::kMillis, "2026-12-16T12:34:56.500-03:30"},
      {"1969-12-31T23:59:59.9Z", Fraction::kNone, "1969-12-31T23:59:59Z"},
      {"2024-02-29T00:00:00+00:00", Fraction::kTrimmed, "2024-02-29T00:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto ts = ParseRfc3339(c.text);
    ASSERT_TRUE(ts.ok()) << ts.error().message();
    // kTrimmed drops trailing zeros (.120 becomes .12), kMillis pads to three digits (.5 becomes
    // .500), kNone drops the fraction, and an offset of +00:00 comes back as Z.
    EXPECT_EQ(FormatRfc3339(*ts, c.fraction), c.formatted);
  }
  auto a = ParseRfc3339("2026-12-16T12:00:00+07:00");
  auto b = ParseRfc3339("2026-12-16T05:00:00Z");
  ASSERT_TRUE(a.ok() && b.ok());
  // 12:00 at +07:00 is 05:00 UTC, so both texts must parse to the same time.
  EXPECT_EQ(a->time, b->time);
}

TEST(Rfc3339, RefusesMalformed) {
  // Among these are a date with no time, a space for T, month 13, Feb 29 of a non-leap year, no
  // offset, a dot without digits, trailing text, hour 24, a one-digit offset hour, and the years
  // 0001 and 9999.
  for (const char* bad : {"", "2026-12-16", "2026-12-16 12:00:00Z", "2026-13-01T00:00:00Z", "2023-02-29T00:00:00Z",
                          "2026-12-16T12:00:00", "2026-12-16T12:00:00.Z", "2026-12-16T12:00:00Zjunk",
                          "2026-12-16T24:00:00Z", "2026-12-16T12:00:00+7:00",
                          "0001-01-01T00:00:00Z", "9999-12-31T23:59:59Z"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseRfc3339(bad).ok());
  }
}

// The calendar fields strftime is given, around the epoch, leap days and the
// turn of a century, before 1970 too.
TEST(UtcFields, MatchTheCalendar) {
  struct Case {
    int64_t secs;
    int year, mon, mday, hour, min, sec, wday, yday;
  };
  // tm_year counts from 1900 and tm_mon from 0, so 2000-02-29 is year 100, month 1; tm_wday 0 is
  // Sunday and tm_yday counts from 0.
  const Case cases[] = {
      {0, 70, 0, 1, 0, 0, 0, 4, 0},
      {-1, 69, 11, 31, 23, 59, 59, 3, 364},
      {951782400, 100, 1, 29, 0, 0, 0, 2, 59},    // 2000-02-29
      {951868800, 100, 2, 1, 0, 0, 0, 3, 60},     // 2000-03-01
      {4107542399, 200, 1, 28, 23, 59, 59, 0, 58},  // 2100-02-28, no leap day
      {4107542400, 200, 2, 1, 0, 0, 0, 1, 59},
      {1772456709, 126, 2, 2, 13, 5, 9, 1, 60},   // 2026-03-02 13:05:09
      {-2208988800, 0, 0, 1, 0, 0, 0, 1, 0},      // 1900-01-01
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.secs);
    const std::tm tm = UtcFields(c.secs);
    EXPECT_EQ(tm.tm_year, c.year);
    EXPECT_EQ(tm.tm_mon, c.mon);
    EXPECT_EQ(tm.tm_mday, c.mday);
    EXPECT_EQ(tm.tm_hour, c.hour);
    EXPECT_EQ(tm.tm_min, c.min);
    EXPECT_EQ(tm.tm_sec, c.sec);
    EXPECT_EQ(tm.tm_wday, c.wday);
    EXPECT_EQ(tm.tm_yday, c.yday);
  }
}

}  // namespace
}  // namespace tb
