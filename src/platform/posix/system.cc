#include "platform/system.h"

#include <unistd.h>

#include <cstring>

namespace tb::platform {

std::string HostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return std::string(buf, strnlen(buf, sizeof buf));
}

}  // namespace tb::platform
