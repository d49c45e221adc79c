/*
 * Finds the folders the program starts from on POSIX: the user's configuration folder from
 * XDG_CONFIG_HOME or HOME, the current folder and the program's own file. Path helpers join and
 * split with slashes and tidy results with CleanPath.
 */
#include "platform/folders.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/path.h"

namespace tb::platform {

Result<std::string> UserConfigDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && *xdg != '\0') {
    // A relative XDG_CONFIG_HOME is refused, not joined to the current folder.
    if (xdg[0] != '/') return Error::New(ErrorKind::kNotFound, "path in $XDG_CONFIG_HOME is relative");
    return std::string(xdg);
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    return Error::New(ErrorKind::kNotFound, "neither $XDG_CONFIG_HOME nor $HOME are defined");
  }
  std::string dir(home);
  if (dir.back() != '/') dir += '/';
  return dir + ".config";
}

Result<std::string> CurrentDir() {
  std::string cwd(4096, '\0');
  // Starts with 4096 bytes and doubles on ERANGE up to 1 MiB; any other error, or reaching the
  // cap, ends with an error.
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE || cwd.size() >= (1u << 20)) return Error::FromErrno(errno, "getwd");
    cwd.resize(cwd.size() * 2);
  }
  cwd.resize(cwd.find('\0'));
  return cwd;
}

Result<std::string> ExecutablePath() {
  char buf[PATH_MAX];
  // readlink writes no terminating NUL, so the returned length, not a terminator, bounds the
  // string.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return Error::FromErrno(errno, "finding the program's own file");
  return std::string(buf, static_cast<size_t>(n));
}

Result<std::string> AbsolutePath(std::string_view path) {
  if (!path.empty() && path[0] == '/') return CleanPath(path);
  auto cwd = CurrentDir();
  if (!cwd.ok()) return cwd.error();
  return CleanPath(*cwd + "/" + std::string(path));
}

std::string ParentFolder(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // Drop the name and any separators before it; keep a lone root.
  size_t end = slash;
  while (end > 0 && path[end - 1] == '/') --end;
  // For "/a" or "//a" every character before the name is a slash, so the parent is the root.
  if (end == 0) return "/";
  return CleanPath(path.substr(0, end));
}

std::string JoinFolder(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

}  // namespace tb::platform
