/*
 * Gives the local time zone's offset from UTC, in seconds east, at a given instant.
 */
#include "platform/time.h"

#include <ctime>

namespace tb::platform {

int LocalOffset(SysTime t) {
  const time_t secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  struct tm tm {};
  // A failed conversion reports 0, as for UTC.
  if (localtime_r(&secs, &tm) == nullptr) return 0;
  return static_cast<int>(tm.tm_gmtoff);
}

}  // namespace tb::platform
