// Text encoders shared by the console handlers and the activity log: JSON
// strings, RFC 3339 times, floating-point numbers and durations, each
// appended to a caller's buffer so the hot logging path reuses its memory.
//
// Pure functions; thread-safe.
#ifndef TB_LOG_ENCODE_H_
#define TB_LOG_ENCODE_H_

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/timefmt.h"
#include "log/log.h"

namespace tb::log {

// Appends s as a JSON string with its quotes, escaped as a standard JSON
// encoder does: \" \\ \n \r \t \b \f, other control characters as \u00XX,
// U+2028 and U+2029 as \u2028 and \u2029, and every byte that is not valid
// UTF-8 as \ufffd. With escape_html, "<", ">" and "&" become \u003c, \u003e
// and \u0026.
void AppendJsonString(std::string* out, std::string_view s, bool escape_html);
// The same written at p, which has room for JsonStringBound(s.size())
// bytes; returns the end of what was written. For writers that size a
// whole line at once.
inline constexpr size_t JsonStringBound(size_t n) { return 6 * n + 2; }
char* PutJsonString(char* p, std::string_view s, bool escape_html);

// For writers that size a whole line at once and write it through a
// pointer: Grow makes room for bound more bytes at the end of out and
// returns where they start; PutText copies text to p and returns its end;
// CutAt drops what lies beyond p, the end of what was written.
inline char* Grow(std::string* out, size_t bound) {
  const size_t old = out->size();
  out->resize(old + bound);
  return out->data() + old;
}
inline char* PutText(char* p, std::string_view text) {
  std::memcpy(p, text.data(), text.size());
  return p + text.size();
}
inline void CutAt(std::string* out, const char* p) { out->resize(static_cast<size_t>(p - out->data())); }

// Appends "2006-01-02T15:04:05.999999999+07:00" (offset 0 as "Z"), the
// fraction written as the Fraction asks. Years outside 0..9999 are clamped
// to keep the form fixed-width.
void AppendRfc3339(std::string* out, SysTime t, int offset_seconds, Fraction fraction);
// The same written at p, which has room for kRfc3339Bound bytes; returns the
// end of what was written.
inline constexpr size_t kRfc3339Bound = 40;
char* PutRfc3339(char* p, SysTime t, int offset_seconds, Fraction fraction);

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

// An attribute value as JSON: text as a string (escaped as
// AppendJsonString does), integers and durations (in nanoseconds) as
// decimal numbers, floating-point numbers as AppendFloat's kJson form (NaN
// and the infinities as strings), truth values as true or false, times as
// RFC 3339 strings in local time, kNumber and kJson as their text. Written
// at p, which has room for JsonValueBound(v) bytes; returns the end.
inline constexpr size_t kFloatBound = 40;  // longer than any AppendFloat text
size_t JsonValueBound(const Value& v);
char* PutJsonValue(char* p, const Value& v, bool escape_html);

}  // namespace tb::log

#endif  // TB_LOG_ENCODE_H_
