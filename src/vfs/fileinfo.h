// FileInfo: the attributes of one file or folder as the file system reports
// them (name, size, POSIX mode with the type bits, times). A plain value.
#ifndef TB_VFS_FILEINFO_H_
#define TB_VFS_FILEINFO_H_

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "base/timefmt.h"

namespace tb::vfs {

struct FileInfo {
  std::string name;      // the last element of the path ("." for the home)
  int64_t size = 0;      // bytes
  uint32_t mode = 0;     // st_mode: type bits (S_IFDIR ...) and 07777
  SysTime mtime{};       // last modification
  SysTime atime{};       // last access

  bool IsDir() const { return S_ISDIR(mode); }
  bool IsRegular() const { return S_ISREG(mode); }
  bool IsSymlink() const { return S_ISLNK(mode); }
  uint32_t Perm() const { return mode & 0777; }

  static FileInfo FromStat(std::string name, const struct stat& st);
};

}  // namespace tb::vfs

#endif  // TB_VFS_FILEINFO_H_
