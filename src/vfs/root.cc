/*
 * Wraps a platform RootDir as a shared, immutable confined folder. Open starts from a server
 * folder, and OpenRoot opens a folder beneath it as a root of its own. MkdirAll makes each missing
 * parent in turn, as in "a", "a/b", "a/b/c".
 */
#include "vfs/root.h"

#include <cerrno>

namespace tb::vfs {

Result<std::shared_ptr<const Root>> Root::Open(const std::string& dir) {
  auto d = platform::RootDir::Open(dir);
  if (!d.ok()) return d.error();
  return std::make_shared<const Root>(std::move(d).value());
}

Result<std::shared_ptr<const Root>> Root::OpenRoot(std::string_view rel) const {
  auto d = dir_.OpenFolder(rel);
  if (!d.ok()) return d.error();
  return std::make_shared<const Root>(std::move(d).value());
}

Error Root::MkdirAll(std::string_view rel, uint32_t perm) const {
  auto notDir = [&] { return Error::FromErrno(ENOTDIR).Wrap("mkdir " + std::string(rel)); };
  // A path that already exists needs no Mkdir calls: it is ok as a folder and ENOTDIR otherwise.
  if (auto st = Stat(rel); st.ok()) return st->IsFolder() ? Error() : notDir();
  size_t end = 0;
  while (end != std::string_view::npos) {
    end = rel.find('/', end + 1);
    const std::string_view prefix = rel.substr(0, end);
    // Prefixes that already exist are skipped, so concurrent logins may make the same home.
    if (Error e = Mkdir(prefix, perm); !e.ok() && !e.Is(ErrorKind::kExists)) return e;
  }
  // A final Stat confirms the result is a folder, since a prefix that already existed as a file
  // also reports kExists.
  auto st = Stat(rel);
  if (!st.ok()) return st.error();
  return st->IsFolder() ? Error() : notDir();
}

}  // namespace tb::vfs
