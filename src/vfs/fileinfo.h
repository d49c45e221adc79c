// FileInfo: the attributes of one file or folder as the file system reports
// them (name, size, mode with the type bits, times). A plain value.
#ifndef TB_VFS_FILEINFO_H_
#define TB_VFS_FILEINFO_H_

#include <cstdint>
#include <string>

#include "base/timefmt.h"
#include "platform/fs.h"

namespace tb::vfs {

struct FileInfo {
  std::string name;      // the last element of the path ("." for the home)
  int64_t size = 0;      // bytes
  uint32_t mode = 0;     // type bits (platform::kModeFolder ...) and 07777
  SysTime mtime{};       // last modification
  SysTime atime{};       // last access

  bool IsDir() const { return (mode & platform::kModeType) == platform::kModeFolder; }
  bool IsRegular() const { return (mode & platform::kModeType) == platform::kModeRegular; }
  bool IsSymlink() const { return (mode & platform::kModeType) == platform::kModeLink; }
  uint32_t Perm() const { return mode & 0777; }

  static FileInfo FromStat(std::string name, const platform::FileStat& st);
};

}  // namespace tb::vfs

#endif  // TB_VFS_FILEINFO_H_
