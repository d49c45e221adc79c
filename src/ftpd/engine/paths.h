// Client paths: joining a command's argument with the current folder and
// cleaning the result lexically, and quoting paths in 257 replies. Pure.
#ifndef TB_FTPD_ENGINE_PATHS_H_
#define TB_FTPD_ENGINE_PATHS_H_

#include <string>
#include <string_view>

namespace tb::ftpd::engine {

// The absolute, clean form of arg taken from the folder cwd: backslashes
// count as slashes, "." elements go, ".." removes the element before it and
// stops at the top. An empty arg means cwd.
std::string JoinPath(std::string_view cwd, std::string_view arg);
// The last element of a clean path ("" for "/").
std::string BaseName(std::string_view path);
// The path in double quotes with every quote inside doubled (RFC 959).
std::string QuotePath(std::string_view path);

}  // namespace tb::ftpd::engine

#endif  // TB_FTPD_ENGINE_PATHS_H_
