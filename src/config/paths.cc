#include "config/paths.h"

#include <vector>

#include "platform/folders.h"

namespace tb::config::internal {

std::string CleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view elem = path.substr(i, j - i);
    if (elem.empty() || elem == ".") {
    } else if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
    } else {
      parts.push_back(elem);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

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
