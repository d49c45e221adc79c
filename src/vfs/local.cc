#include "vfs/local.h"

#include "base/path.h"

namespace tb::vfs {

std::optional<std::string> local(std::string_view name) {
  // SECURITY: a NUL would end the name early in every system call; refuse
  // it anywhere, even in an element that cleaning would drop.
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  // Clean as a rooted path: "." and empty elements go, ".." removes the
  // element before it and stays at the top when there is none.
  std::string out = CleanRootedPath(name, PathSeparators::kSlashOrBackslash);
  if (out == "/") return std::string(".");
  out.erase(0, 1);
  // SECURITY: a colon is a drive or a stream, a device name opens a device
  // on Windows; only the elements that remain after cleaning count.
  if (out.find(':') != std::string::npos) return std::nullopt;
  for (size_t from = 0; from <= out.size();) {
    size_t slash = out.find('/', from);
    if (slash == std::string::npos) slash = out.size();
    if (IsReservedDeviceName(std::string_view(out).substr(from, slash - from))) return std::nullopt;
    from = slash + 1;
  }
  return out;
}

}  // namespace tb::vfs
