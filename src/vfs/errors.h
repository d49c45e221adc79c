// The errors the confined file system hands to its callers.
//
// A path error names the operation word ("open", "stat", "write" ...), the
// path exactly as the client gave it and the cause: its text is
// "op path: cause" and its kind is the cause's kind, so callers test
// Is(ErrorKind::kPermission) or Is(ErrorKind::kNotFound) and never read the
// text. The server's own paths never appear in a path error. All functions
// are pure and thread-safe.
#ifndef TB_VFS_ERRORS_H_
#define TB_VFS_ERRORS_H_

#include <string_view>

#include "base/error.h"

namespace tb::vfs {

// "file is larger than the upload limit", kind kTooLarge.
Error ErrTooLarge();
// "permission denied", kind kPermission: the cause of every refusal.
Error ErrPermission();
// "path escapes from parent", kind kPermission: a link or name that would
// lead out of the confined folder.
Error ErrEscapes();
// "file already closed", kind kClosed.
Error ErrClosed();

// The path error (op, path, cause).
Error PathError(std::string_view op, std::string_view path, const Error& cause);

// The innermost cause of err: the error that no other wraps (the system's
// reason without any server path in front of it).
Error Innermost(const Error& err);

}  // namespace tb::vfs

#endif  // TB_VFS_ERRORS_H_
