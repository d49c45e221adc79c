/*
 * Builds the fixed causes, and the path errors by wrapping a cause with an "op path" prefix.
 */
#include "vfs/errors.h"

#include <string>

namespace tb::vfs {

Error ErrTooLarge() { return Error::New(ErrorKind::kTooLarge, "file is larger than the upload limit"); }
Error ErrPermission() { return Error::New(ErrorKind::kPermission, "permission denied"); }
Error ErrEscapes() { return Error::New(ErrorKind::kPermission, "path escapes from parent"); }
Error ErrClosed() { return Error::New(ErrorKind::kClosed, "file already closed"); }

Error PathError(std::string_view op, std::string_view path, const Error& cause) {
  std::string prefix;
  // Reserves the prefix's exact length: op, one space, path.
  prefix.reserve(op.size() + 1 + path.size());
  prefix.append(op).append(" ").append(path);
  return cause.Wrap(prefix);
}

Error Innermost(const Error& err) {
  // Follows cause() until it is ok; an error with no cause is returned as it is.
  Error e = err;
  while (!e.cause().ok()) e = e.cause();
  return e;
}

}  // namespace tb::vfs
