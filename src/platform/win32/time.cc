#include "platform/time.h"

#include <ctime>

namespace tb::platform {

int LocalOffset(SysTime t) {
  const __time64_t secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  struct tm local {};
  if (_localtime64_s(&local, &secs) != 0) return 0;
  // The local calendar fields read back as if they were UTC differ from t
  // by the offset.
  const __time64_t asUtc = _mkgmtime64(&local);
  if (asUtc == -1) return 0;
  return static_cast<int>(asUtc - secs);
}

}  // namespace tb::platform
