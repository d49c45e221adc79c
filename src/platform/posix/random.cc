/*
 * Fills a buffer from the kernel's getrandom, looping over short reads and EINTR until all n bytes
 * are in or an error is returned.
 */
#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>

namespace tb::platform {

Error RandomBytes(void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    const ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno(errno, "random source");
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
  return Error();
}

}  // namespace tb::platform
