// The values the SFTP engine hands to its request handlers and receives back:
// attribute blocks, directory entries and the Request itself, plus the
// helper that turns an SFTP status code into an error value.
// Plain values; no shared state.
#ifndef TB_SFTPD_ENGINE_TYPES_H_
#define TB_SFTPD_ENGINE_TYPES_H_

#include <cstdint>
#include <string>

#include "base/error.h"

namespace tb::sftpd::engine {

// An SFTP attribute block. Only the fields named in `flags`
// (SSH_FILEXFER_ATTR_*) carry meaning.
struct FileAttrs {
  uint32_t flags = 0;
  uint64_t size = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint32_t permissions = 0;  // full Unix mode, file-type bits included
  uint32_t atime = 0;        // seconds since the Unix epoch
  uint32_t mtime = 0;
};

// One entry of a listing or a stat result.
struct FileInfo {
  std::string name;   // the base name (a stat result may leave it empty)
  int64_t size = 0;
  uint32_t mode = 0;  // full Unix mode: type bits (0040000 folder, 0100000 file, 0120000 link) | 0777
  int64_t mtime = 0;  // seconds since the Unix epoch
  int64_t atime = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint32_t nlink = 1;

  FileAttrs ToAttrs() const;
  // The `ls -l` style line clients print for this entry.
  std::string Longname() const;
};

// The disk figures of a statvfs@openssh.com reply, in the order they are
// sent (each as a uint64).
struct SpaceInfo {
  uint64_t bsize = 0, frsize = 0, blocks = 0, bfree = 0, bavail = 0;
  uint64_t files = 0, ffree = 0, favail = 0, fsid = 0;
  uint64_t flag = 0;  // SSH2_FXE_STATVFS_ST_*
  uint64_t namemax = 0;
};

// One client request as the handlers see it.
//
// Method is one of "Get", "Put", "Open" (file opens: read, write, read and
// write), "Setstat", "Rename", "PosixRename", "Rmdir", "Mkdir", "Remove",
// "Symlink" (commands), "List", "Stat", "Lstat", "Readlink" (listings),
// "Statvfs" (disk figures).
// Paths are cleaned absolute client paths ("/" is the home folder).
struct Request {
  std::string Method;
  std::string Filepath;
  std::string Target;      // second path of renames and symbolic links
  uint32_t Flags = 0;      // SSH_FXF_* of an open request
  uint32_t AttrFlags = 0;  // SSH_FILEXFER_ATTR_* of a set-attributes request
  FileAttrs Attrs;         // values of a set-attributes (or open) request

  bool HasFlag(uint32_t f) const { return (Flags & f) != 0; }
  bool HasAttr(uint32_t f) const { return (AttrFlags & f) != 0; }
};

// An error that the engine sends with the given SFTP status code:
// SSH_FX_NO_SUCH_FILE, SSH_FX_PERMISSION_DENIED, SSH_FX_OP_UNSUPPORTED keep
// their codes, everything else is sent as SSH_FX_FAILURE with the text.
Error StatusError(uint32_t code, std::string_view text = {});

// The status code the engine sends for an error: by its kind (does not exist,
// permission denied, unsupported), else SSH_FX_FAILURE. OK for an ok error.
uint32_t StatusCodeOf(const Error& err);

}  // namespace tb::sftpd::engine

#endif  // TB_SFTPD_ENGINE_TYPES_H_
