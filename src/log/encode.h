// Text encoders shared by the console handlers and the activity log: JSON
// strings, RFC 3339 times, floating-point numbers and durations, each
// appended to a caller's buffer so the hot logging path reuses its memory.
//
// Pure functions; thread-safe.
#ifndef TB_LOG_ENCODE_H_
#define TB_LOG_ENCODE_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/timefmt.h"

namespace tb::log {

// Appends s as a JSON string with its quotes, escaped as a standard JSON
// encoder does: \" \\ \n \r \t \b \f, other control characters as \u00XX,
// U+2028 and U+2029 as \u2028 and \u2029, and every byte that is not valid
// UTF-8 as \ufffd. With escape_html, "<", ">" and "&" become \u003c, \u003e
// and \u0026.
void AppendJsonString(std::string* out, std::string_view s, bool escape_html);

// Appends "2006-01-02T15:04:05.999999999+07:00" (offset 0 as "Z"), the
// fraction written as the Fraction asks. Years outside 0..9999 are clamped
// to keep the form fixed-width.
void AppendRfc3339(std::string* out, SysTime t, int offset_seconds, Fraction fraction);

// The local time zone's offset at t in seconds east of UTC, as LocalOffset,
// remembered per thread for the last whole second asked about (an offset
// changes only at a whole second), so logging asks the time zone rules at
// most once a second per thread.
int CachedLocalOffset(SysTime t);

// Appends v in the shortest form that reads back as the same double:
// kGeneral as a general-purpose printer does (exponent form below 1e-4 or
// from 1e21 on, "1e+21"), kJson as a JSON encoder does (exponent form below
// 1e-6 or from 1e21 on, "1e-07" written "1e-7"). NaN and infinities, which
// JSON cannot carry, are written as "NaN", "+Inf" and "-Inf" (the caller
// quotes them where a JSON value is needed).
enum class FloatStyle { kGeneral, kJson };
void AppendFloat(std::string* out, double v, FloatStyle style);
// True for NaN and the infinities.
bool NotFinite(double v);

// Appends a duration as "1h2m3.5s", "1.5ms", "250µs", "0s".
void AppendDuration(std::string* out, std::chrono::nanoseconds d);

}  // namespace tb::log

#endif  // TB_LOG_ENCODE_H_
