// The operating system's cryptographic random generator. Thread-safe.
#ifndef TB_PLATFORM_RANDOM_H_
#define TB_PLATFORM_RANDOM_H_

#include <cstddef>
#include <string>

#include "base/error.h"

namespace tb::platform {

// Fills buf with n random bytes.
Error RandomBytes(void* buf, size_t n);
// n random bytes as lower-case hex (2n characters).
Result<std::string> RandomHex(size_t n);

}  // namespace tb::platform

#endif  // TB_PLATFORM_RANDOM_H_
