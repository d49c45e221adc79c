// DiskSpace: the size and free room of the file system that holds a file,
// as statvfs(3) reports them. A plain value; diskSpaceOf is the one place
// that asks the operating system for it.
#ifndef TB_VFS_DISKSPACE_H_
#define TB_VFS_DISKSPACE_H_

#include <cstdint>

#include "base/error.h"

namespace tb::vfs {

struct DiskSpace {
  uint64_t block_size = 0;     // f_bsize: preferred I/O block size
  uint64_t fragment_size = 0;  // f_frsize: the unit of the block counts
  uint64_t blocks = 0;         // f_blocks
  uint64_t blocks_free = 0;    // f_bfree
  uint64_t blocks_avail = 0;   // f_bavail: free for unprivileged users
  uint64_t files = 0;          // f_files: inodes
  uint64_t files_free = 0;     // f_ffree
  uint64_t files_avail = 0;    // f_favail
  uint64_t fsid = 0;           // f_fsid
  bool read_only = false;      // ST_RDONLY
  bool no_suid = false;        // ST_NOSUID
  uint64_t name_max = 0;       // f_namemax: longest file name
};

// The disk space of the file system that holds the open descriptor fd (an
// O_PATH descriptor will do). Errors carry the errno kind.
Result<DiskSpace> diskSpaceOf(int fd);

}  // namespace tb::vfs

#endif  // TB_VFS_DISKSPACE_H_
