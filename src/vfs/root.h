// Root: a confined folder handle. Every operation takes a path relative to
// the held folder and can never reach outside it: not by "..", not by an
// absolute path, not by a symbolic link that points out (links that stay
// inside are followed), and not by a link swapped in between a check and a
// use (platform/fs.h holds the folder and resolves beneath it).
//
// Paths given to a Root are clean relative paths as local() makes them
// ("a/b/c" or "." for the folder itself). Errors wrap the system's reason
// under "op path" with the relative path; the file system strips that
// prefix before a client sees it.
//
// Immutable after construction: all operations may run concurrently. Shared
// through shared_ptr by the FS and its open files; the folder is let go
// when the last owner lets go.
#ifndef TB_VFS_ROOT_H_
#define TB_VFS_ROOT_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/timefmt.h"
#include "platform/fs.h"
#include "vfs/diskspace.h"

namespace tb::vfs {

class Root {
 public:
  // Opens a folder of the server's disk (an absolute or working-directory
  // path chosen by the administrator) as a confined root.
  static Result<std::shared_ptr<const Root>> Open(const std::string& dir);

  explicit Root(platform::RootDir dir) : dir_(std::move(dir)) {}
  Root(const Root&) = delete;
  Root& operator=(const Root&) = delete;

  // The folder rel inside this root as a root of its own.
  Result<std::shared_ptr<const Root>> OpenRoot(std::string_view rel) const;

  // Opens rel beneath the root.
  Result<platform::FileHandle> OpenAt(std::string_view rel, const platform::OpenOptions& opts) const {
    return dir_.Open(rel, opts);
  }

  // The attributes of rel, following a final link (Stat) or not (Lstat).
  Result<platform::FileStat> Stat(std::string_view rel) const { return dir_.Stat(rel, true); }
  Result<platform::FileStat> Lstat(std::string_view rel) const { return dir_.Stat(rel, false); }

  // The size and free room of the file system that holds rel.
  Result<DiskSpace> Space(std::string_view rel) const { return dir_.Space(rel); }

  Error Mkdir(std::string_view rel, uint32_t perm) const { return dir_.Mkdir(rel, perm); }
  // Makes rel and every missing parent; ok when rel already is a folder.
  Error MkdirAll(std::string_view rel, uint32_t perm) const;
  // Removes one file, link or empty folder (a link itself, never its
  // target).
  Error Remove(std::string_view rel) const { return dir_.Remove(rel); }
  // Removes the file rel if it still is the file id.
  Error UnlinkIfSame(std::string_view rel, const platform::FileId& id) const { return dir_.RemoveIfSame(rel, id); }
  // Renames; with replace false an existing target is never replaced (the
  // error then has the kind kExists).
  Error Rename(std::string_view from, std::string_view to, bool replace) const {
    return dir_.Rename(from, to, replace);
  }
  Error Chmod(std::string_view rel, uint32_t perm) const { return dir_.SetMode(rel, perm); }
  Error Chtimes(std::string_view rel, SysTime atime, SysTime mtime) const { return dir_.SetTimes(rel, atime, mtime); }

  // Tests only: force the element-by-element walk that old kernels get
  // (true) or the normal choice (false).
  static void TEST_ForceWalk(bool on) { platform::RootDir::TEST_ForceWalk(on); }

 private:
  platform::RootDir dir_;
};

}  // namespace tb::vfs

#endif  // TB_VFS_ROOT_H_
