// DiskSpace: the size and free room of the file system that holds a file,
// as the system reports them (platform/fs.h). A plain value.
#ifndef TB_VFS_DISKSPACE_H_
#define TB_VFS_DISKSPACE_H_

#include "platform/fs.h"

namespace tb::vfs {

using DiskSpace = platform::DiskSpace;

}  // namespace tb::vfs

#endif  // TB_VFS_DISKSPACE_H_
