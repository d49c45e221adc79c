#include "platform/folders.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace tb::platform {

Result<std::string> UserConfigDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && *xdg != '\0') {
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
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE || cwd.size() >= (1u << 20)) return Error::FromErrno(errno, "getwd");
    cwd.resize(cwd.size() * 2);
  }
  cwd.resize(cwd.find('\0'));
  return cwd;
}

Result<std::string> ExecutablePath() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return Error::FromErrno(errno, "finding the program's own file");
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace tb::platform
