/*
 * Draws n bytes from RandomBytes and returns them hex-encoded, or RandomBytes' error.
 */
#include "platform/random.h"

#include "base/crypto.h"

namespace tb::platform {

Result<std::string> RandomHex(size_t n) {
  std::string raw(n, '\0');
  if (Error e = RandomBytes(raw.data(), n); !e.ok()) return e;
  return HexEncode(raw);
}

}  // namespace tb::platform
