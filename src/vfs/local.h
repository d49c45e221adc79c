// Turning a client's path into a path below the home folder (internal to
// the vfs unit; FS calls it on every name).
//
// local() accepts any string a client may send: absolute or relative, with
// forward or backward slashes. It cleans the path lexically as if rooted at
// the home folder, so ".." can never climb above it, and refuses what is not
// a plain local name on every platform: colons (drive letters, alternate
// data streams), NUL bytes and Windows reserved device names. Pure and
// thread-safe.
#ifndef TB_VFS_LOCAL_H_
#define TB_VFS_LOCAL_H_

#include <optional>
#include <string>
#include <string_view>

namespace tb::vfs {

// The clean relative path ("a/b", or "." for the home itself), or nothing
// when the path is refused.
std::optional<std::string> local(std::string_view name);

}  // namespace tb::vfs

#endif  // TB_VFS_LOCAL_H_
