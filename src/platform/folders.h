// Well-known folders and the program's own file.
//
// Thread-safety: all functions are thread-safe (they read the environment,
// which the program does not change once threads run).
#ifndef TB_PLATFORM_FOLDERS_H_
#define TB_PLATFORM_FOLDERS_H_

#include <string>

#include "base/error.h"

namespace tb::platform {

// The user's configuration folder: $XDG_CONFIG_HOME (which must be
// absolute), else $HOME/.config on POSIX; %AppData% on Windows.
Result<std::string> UserConfigDir();
// The process's current folder, absolute.
Result<std::string> CurrentDir();
// The absolute path of the running program's executable.
Result<std::string> ExecutablePath();

}  // namespace tb::platform

#endif  // TB_PLATFORM_FOLDERS_H_
