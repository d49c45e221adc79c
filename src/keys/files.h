// Small file helpers of the keys unit: bounded reads and whole-file writes
// with a fixed mode. Internal to the unit.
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

// Creates dir and every missing parent with `mode`.
Error MakeDirs(const std::string& dir, unsigned mode);

// Replaces path with data through a temporary file in the same folder, so
// a failed write never leaves a torn file; the result has exactly `mode`.
Error WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode);

// "dir/name" (dir may be empty).
std::string JoinPath(const std::string& dir, const std::string& name);

}  // namespace tb::keys

#endif  // TB_KEYS_FILES_H_
