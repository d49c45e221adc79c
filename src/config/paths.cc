/*
 * Forwards each configuration path helper to its platform/folders counterpart, so the
 * configuration unit reaches the platform only through these four calls.
 */
#include "config/paths.h"

#include "platform/folders.h"

namespace tb::config::internal {

Result<std::string> AbsPath(std::string_view path) { return platform::AbsolutePath(path); }

std::string ParentDir(std::string_view path) { return platform::ParentFolder(path); }

std::string JoinPath(std::string_view dir, std::string_view name) { return platform::JoinFolder(dir, name); }

Result<std::string> UserConfigDir() { return platform::UserConfigDir(); }

}  // namespace tb::config::internal
