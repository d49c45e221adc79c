// Root: a confined directory handle. Every operation takes a path relative
// to the held folder and can never reach outside it: not by "..", not by an
// absolute path, not by a symbolic link that points out (links that stay
// inside are followed), and not by a link swapped in between a check and a
// use, because every step goes through the held descriptor or a descriptor
// of a parent opened beneath it.
//
// On Linux the paths are resolved with openat2(RESOLVE_BENEATH |
// RESOLVE_NO_MAGICLINKS); where openat2 is missing (ENOSYS) a component walk
// with O_NOFOLLOW takes over, which refuses every symbolic link on the way.
//
// Paths given to a Root are clean relative paths as local() makes them
// ("a/b/c" or "." for the folder itself). Errors wrap the system's reason
// under "op path" with the relative path; the file system strips that
// prefix before a client sees it.
//
// Immutable after construction: all operations may run concurrently. Shared
// through shared_ptr by the FS and its open files; the descriptor is closed
// when the last owner lets go.
#ifndef TB_VFS_ROOT_H_
#define TB_VFS_ROOT_H_

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"
#include "vfs/diskspace.h"

namespace tb::vfs {

class Root {
 public:
  // Opens a folder of the server's disk (an absolute or working-directory
  // path chosen by the administrator) as a confined root.
  static Result<std::shared_ptr<const Root>> Open(const std::string& dir);

  explicit Root(UniqueFd fd) : fd_(std::move(fd)) {}
  Root(const Root&) = delete;
  Root& operator=(const Root&) = delete;

  // The folder rel inside this root as a root of its own.
  Result<std::shared_ptr<const Root>> OpenRoot(std::string_view rel) const;

  // Opens rel beneath the root with open(2) flags and a creation mode.
  // Links inside are followed unless follow is false (then a final link is
  // opened itself with O_PATH, or refused otherwise).
  Result<UniqueFd> OpenAt(std::string_view rel, int flags, mode_t mode = 0, bool follow = true) const;

  // The attributes of rel, following a final link (Stat) or not (Lstat).
  Result<struct stat> Stat(std::string_view rel) const;
  Result<struct stat> Lstat(std::string_view rel) const;

  // The size and free room of the file system that holds rel.
  Result<DiskSpace> Space(std::string_view rel) const;

  Error Mkdir(std::string_view rel, mode_t mode) const;
  // Makes rel and every missing parent; ok when rel already is a folder.
  Error MkdirAll(std::string_view rel, mode_t mode) const;
  // Removes one file, link or empty folder (a link itself, never its
  // target).
  Error Remove(std::string_view rel) const;
  // Removes rel and everything below it; ok when rel does not exist. Links
  // are removed, never followed.
  Error RemoveAll(std::string_view rel) const;
  // Removes the file rel if it still is the file (dev, ino).
  Error UnlinkIfSame(std::string_view rel, dev_t dev, ino_t ino) const;
  // Renames; with replace false an existing target is never replaced (the
  // error then has the kind kExists).
  Error Rename(std::string_view from, std::string_view to, bool replace) const;
  Error Chmod(std::string_view rel, mode_t mode) const;
  // times[0] is the access time, times[1] the modification time.
  Error Chtimes(std::string_view rel, const struct timespec times[2]) const;

  int fd() const { return fd_.get(); }

  // Tests only: force the O_NOFOLLOW component walk (true) or the normal
  // choice (false). Not thread-safe against running operations.
  static void TEST_ForceWalk(bool on);

 private:
  // A parent folder held open (or the root itself) and the last element.
  struct Parent {
    UniqueFd owned;
    int fd = -1;
    std::string base;
  };
  Result<Parent> parent(std::string_view op, std::string_view rel) const;
  Result<struct stat> statAt(std::string_view op, std::string_view rel, bool follow) const;

  UniqueFd fd_;
};

}  // namespace tb::vfs

#endif  // TB_VFS_ROOT_H_
