/*
 * Builds clean absolute client paths from a folder and an argument, takes a path's last element,
 * and quotes paths for replies. The cleaning itself is left to CleanRootedPath, with backslashes
 * counted as separators.
 */
#include "ftpd/engine/paths.h"

#include "base/path.h"

namespace tb::ftpd::engine {

std::string JoinPath(std::string_view cwd, std::string_view arg) {
  // A leading slash or backslash makes arg absolute, and cwd is ignored.
  if (!arg.empty() && (arg[0] == '/' || arg[0] == '\\')) {
    return CleanRootedPath(arg, PathSeparators::kSlashOrBackslash);
  }
  std::string full(cwd);
  full.push_back('/');
  full.append(arg);
  return CleanRootedPath(full, PathSeparators::kSlashOrBackslash);
}

std::string BaseName(std::string_view path) {
  size_t i = path.rfind('/');
  return std::string(i == std::string_view::npos ? path : path.substr(i + 1));
}

// Each quote is doubled, so a"b goes out as "a""b".
std::string QuotePath(std::string_view path) {
  std::string out = "\"";
  for (char c : path) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

}  // namespace tb::ftpd::engine
