// Well-known folders and the program's own file.
//
// Thread-safety: all functions are thread-safe (they read the environment,
// which the program does not change once threads run).
#ifndef TB_PLATFORM_FOLDERS_H_
#define TB_PLATFORM_FOLDERS_H_

#include <string>
#include <string_view>

#include "base/error.h"

namespace tb::platform {

// The user's configuration folder: $XDG_CONFIG_HOME (which must be
// absolute), else $HOME/.config on POSIX; %AppData% on Windows.
Result<std::string> UserConfigDir();
// The process's current folder, absolute.
Result<std::string> CurrentDir();
// The absolute path of the running program's executable.
Result<std::string> ExecutablePath();

// Paths of the local disk as the system writes them (slashes on POSIX;
// backslashes and slashes alike, drive letters and shares on Windows).
// Lexical only, except that a relative path is taken from the current
// folder.
//
// The clean absolute form of path.
Result<std::string> AbsolutePath(std::string_view path);
// The folder part of a path: "." for a bare name, the root for a top-level
// one ("/"; on Windows a drive's top folder, such as C: and a backslash).
std::string ParentFolder(std::string_view path);
// dir and name joined with one separator of the system.
std::string JoinFolder(std::string_view dir, std::string_view name);

}  // namespace tb::platform

#endif  // TB_PLATFORM_FOLDERS_H_
