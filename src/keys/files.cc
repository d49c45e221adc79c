#include "keys/files.h"

#include "keys/keys.h"
#include "platform/file.h"

namespace tb::keys {

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

Result<std::string> ReadSmallFile(const std::string& path) {
  auto data = platform::ReadFile(path, kMaxKeyFileSize);
  if (!data.ok() && data.error().Is(ErrorKind::kTooLarge)) {
    return data.error().Rewrite("read " + path + ": file is too large for a key or certificate");
  }
  if (!data.ok() && data.error().Is(ErrorKind::kInvalidArgument)) {
    return data.error().Rewrite("read " + path + ": not a regular file");
  }
  return data;
}

Error writePrivate(const std::string& path, std::string_view data) {
  const size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (Error e = platform::MakeDirs(path.substr(0, slash), 0700); !e.ok()) return e;
  }
  return platform::WriteFileAtomic(path, data, 0600);
}

}  // namespace tb::keys
