// The local time zone, which only the system knows.
//
// Thread-safety: the functions are thread-safe.
#ifndef TB_PLATFORM_TIME_H_
#define TB_PLATFORM_TIME_H_

#include <string>

#include "base/timefmt.h"

namespace tb::platform {

// The local time zone's offset at t, in seconds east of UTC (0 when the
// system cannot say).
int LocalOffset(SysTime t);

// t in RFC 3339 with the local time zone's offset at t.
inline std::string FormatLocal(SysTime t, Fraction fraction = Fraction::kTrimmed) {
  return FormatRfc3339(t, LocalOffset(t), fraction);
}

}  // namespace tb::platform

#endif  // TB_PLATFORM_TIME_H_
