/*
 * Fills a DiskSpace from fstatvfs on an open descriptor, copying the counts field by field.
 */
#include "vfs/diskspace.h"

#include <sys/statvfs.h>

#include <cerrno>

namespace tb::vfs {

Result<DiskSpace> diskSpaceOf(int fd) {
  struct statvfs sv {};
  // A failed call returns the errno as an error tagged "statvfs".
  if (fstatvfs(fd, &sv) != 0) return Error::FromErrno(errno, "statvfs");
  DiskSpace d;
  d.block_size = sv.f_bsize;
  d.fragment_size = sv.f_frsize;
  d.blocks = sv.f_blocks;
  d.blocks_free = sv.f_bfree;
  d.blocks_avail = sv.f_bavail;
  d.files = sv.f_files;
  d.files_free = sv.f_ffree;
  d.files_avail = sv.f_favail;
  d.fsid = sv.f_fsid;
  // Only the read-only and no-setuid bits of the flag word are kept.
  d.read_only = (sv.f_flag & ST_RDONLY) != 0;
  d.no_suid = (sv.f_flag & ST_NOSUID) != 0;
  d.name_max = sv.f_namemax;
  return d;
}

}  // namespace tb::vfs
