// What the shared folder's layer builds on each system's own calls, the
// same on every system.
#include "platform/fs.h"

#include <string_view>
#include <utility>

namespace tb::platform {

Result<RootDir> RootDir::OpenFolder(std::string_view rel) const {
  OpenOptions o;
  o.access = Access::kExamine;
  o.folder = true;
  auto h = Open(rel, o);
  if (!h.ok()) return h.error();
  return RootDir(std::move(h).value());
}

}  // namespace tb::platform
