/*
 * Fills a buffer from the system's preferred random generator in chunks of at most 1 MiB, since
 * BCryptGenRandom takes a ULONG length; a negative NTSTATUS ends it with an error.
 */
#include "platform/random.h"

// windows.h first: bcrypt.h needs its types.
#include "platform/win32/win.h"
//
#include <bcrypt.h>

#include <algorithm>

namespace tb::platform {

Error RandomBytes(void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    const ULONG chunk = static_cast<ULONG>(std::min<size_t>(n, 1u << 20));
    const NTSTATUS st = ::BCryptGenRandom(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (st < 0) return Error::New("random source: BCryptGenRandom failed with status " + std::to_string(st));
    p += chunk;
    n -= chunk;
  }
  return Error();
}

}  // namespace tb::platform
