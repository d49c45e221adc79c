// Small file helpers of the keys unit: bounded reads of key and certificate
// files. Internal to the unit.
#ifndef TB_KEYS_FILES_H_
#define TB_KEYS_FILES_H_

#include <string>
#include <string_view>

#include "base/error.h"

namespace tb::keys {

// No key or certificate file we accept is larger than this.
inline constexpr size_t kMaxKeyFileSize = 1 << 20;

// Reads a whole regular file of at most kMaxKeyFileSize bytes. Errors carry
// the errno kind ("open <path>: no such file or directory" is kNotFound).
Result<std::string> ReadSmallFile(const std::string& path);

// "dir/name" (dir may be empty).
std::string JoinPath(const std::string& dir, const std::string& name);

}  // namespace tb::keys

#endif  // TB_KEYS_FILES_H_
