// RFC 3339 times: formatting with a chosen fraction and offset, and parsing;
// calendar arithmetic in UTC.
#ifndef TB_BASE_TIMEFMT_H_
#define TB_BASE_TIMEFMT_H_

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tb {

using SysTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// A point in time with the UTC offset it is shown in (seconds east of UTC).
struct Timestamp {
  SysTime time{};
  int offset = 0;
  friend bool operator==(const Timestamp& a, const Timestamp& b) { return a.time == b.time; }
};

inline SysTime Now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

// The proleptic Gregorian date z days after 1970-01-01 (z may be negative).
void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d);

// The UTC calendar fields of `secs` seconds after 1970-01-01 00:00:00 UTC,
// as gmtime fills them (tm_isdst 0), for strftime.
std::tm UtcFields(int64_t secs);

enum class Fraction {
  kTrimmed,  // up to nine digits, trailing zeros (and a bare dot) removed
  kMillis,   // exactly three digits
  kNone,     // whole seconds
};

// "2006-01-02T15:04:05.999999999+07:00"; offset 0 is written "Z".
std::string FormatRfc3339(SysTime t, int offset_seconds, Fraction fraction = Fraction::kTrimmed);
inline std::string FormatRfc3339(const Timestamp& ts, Fraction fraction = Fraction::kTrimmed) {
  return FormatRfc3339(ts.time, ts.offset, fraction);
}
// (The same in local time: platform/time.h, which knows the time zone.)
// The same in UTC.
inline std::string FormatUtc(SysTime t, Fraction fraction = Fraction::kTrimmed) {
  return FormatRfc3339(t, 0, fraction);
}

// Parses RFC 3339 with an optional fraction of up to nine digits and a "Z"
// or "+hh:mm" offset.
Result<Timestamp> ParseRfc3339(std::string_view text);

}  // namespace tb

#endif  // TB_BASE_TIMEFMT_H_
