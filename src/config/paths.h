// Internal to the configuration unit: path helpers in the system's own
// spelling of paths (platform/folders.h) and the user's configuration
// folder.
#ifndef TB_CONFIG_PATHS_H_
#define TB_CONFIG_PATHS_H_

#include <string>
#include <string_view>

#include "base/error.h"

namespace tb::config::internal {

// The clean absolute form of path, relative paths taken from the current
// folder.
Result<std::string> AbsPath(std::string_view path);
// The folder part of a path: "." for a bare name, the root for a top-level
// one.
std::string ParentDir(std::string_view path);
// dir and name joined with one separator.
std::string JoinPath(std::string_view dir, std::string_view name);
// $XDG_CONFIG_HOME (absolute), else $HOME/.config; %AppData% on Windows.
Result<std::string> UserConfigDir();

}  // namespace tb::config::internal

#endif  // TB_CONFIG_PATHS_H_
