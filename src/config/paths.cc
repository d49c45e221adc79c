#include "config/paths.h"

#include "base/path.h"
#include "platform/folders.h"

namespace tb::config::internal {

Result<std::string> AbsPath(std::string_view path) {
  if (!path.empty() && path[0] == '/') return CleanPath(path);
  auto cwd = platform::CurrentDir();
  if (!cwd.ok()) return cwd.error();
  return CleanPath(*cwd + "/" + std::string(path));
}

std::string ParentDir(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // Drop the name and any separators before it; keep a lone root.
  size_t end = slash;
  while (end > 0 && path[end - 1] == '/') --end;
  if (end == 0) return "/";
  return CleanPath(path.substr(0, end));
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

Result<std::string> UserConfigDir() { return platform::UserConfigDir(); }

}  // namespace tb::config::internal
