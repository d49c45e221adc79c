// The shared folder's files, reached only below a folder held open: a
// RootDir resolves every path beneath itself and can never reach outside,
// not by "..", not by an absolute path, not by a symbolic link that points
// out (links that stay inside are followed), and not by a link swapped in
// between a check and a use, because every step goes through the held
// handle or a handle of a parent opened beneath it. What is opened is a
// FileHandle: read and write at the handle's position or at an offset,
// truncate, stat, sync; a folder's handle gives a Listing read in batches.
//
// On Linux paths resolve with openat2(RESOLVE_BENEATH |
// RESOLVE_NO_MAGICLINKS); where openat2 is missing a walk of one element at
// a time that refuses every symbolic link on the way takes over.
// On Windows paths open relative to the held handle and what an open
// reached is checked by its final path to lie below the folder; names that
// Windows cannot hold as they are (reserved device names, a trailing dot or
// space, < > : " | ? * \ and control characters) are refused with
// kInvalidArgument before anything opens.
//
// Paths given to a RootDir are clean relative paths with "/" separators
// ("a/b/c", or "." for the folder itself where a call says so). An empty or
// absolute path, a NUL byte or a ".." element is refused with
// kInvalidArgument. Errors of a RootDir read "<op> <path>: <reason>" with the
// path as given and the system's reason and kind; leaving the folder is
// kPermission "path escapes from parent". Errors of a FileHandle and a
// Listing are the system's reason alone: the caller names the file.
//
// Thread-safety: a RootDir is immutable after opening; its calls may run
// concurrently. A FileHandle's calls may run concurrently too, except Close,
// move and destruction, which must not overlap any other call on it. A
// Listing is used by one thread at a time.
#ifndef TB_PLATFORM_FS_H_
#define TB_PLATFORM_FS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"
#include "platform/handle.h"

namespace tb::platform {

// The type and permission bits of FileStat::mode, laid out as on Unix (the
// layout SFTP also carries). Windows makes them up from its attributes.
inline constexpr uint32_t kModeType = 0170000;
inline constexpr uint32_t kModeFifo = 0010000;
inline constexpr uint32_t kModeCharDevice = 0020000;
inline constexpr uint32_t kModeFolder = 0040000;
inline constexpr uint32_t kModeBlockDevice = 0060000;
inline constexpr uint32_t kModeRegular = 0100000;
inline constexpr uint32_t kModeLink = 0120000;
inline constexpr uint32_t kModeSocket = 0140000;
inline constexpr uint32_t kModePerm = 07777;

// Which file a name led to: equal ids are the same file (device and inode
// on Linux, volume and file index on Windows).
struct FileId {
  uint64_t device = 0;
  uint64_t index = 0;
  friend bool operator==(const FileId&, const FileId&) = default;
};

struct FileStat {
  uint32_t mode = 0;  // kMode* type bits | permission bits
  int64_t size = 0;   // bytes
  SysTime modified{};
  SysTime accessed{};
  FileId id;

  bool IsFolder() const { return (mode & kModeType) == kModeFolder; }
  bool IsRegular() const { return (mode & kModeType) == kModeRegular; }
  bool IsLink() const { return (mode & kModeType) == kModeLink; }
};

// The size and free room of the file system that holds a file.
struct DiskSpace {
  uint64_t block_size = 0;     // preferred I/O block size
  uint64_t fragment_size = 0;  // the unit of the block counts
  uint64_t blocks = 0;
  uint64_t blocks_free = 0;
  uint64_t blocks_avail = 0;   // free for unprivileged users
  uint64_t files = 0;          // inodes
  uint64_t files_free = 0;
  uint64_t files_avail = 0;
  uint64_t fsid = 0;
  bool read_only = false;
  bool no_suid = false;
  uint64_t name_max = 0;       // longest file name
};

enum class Access {
  kExamine,  // neither read nor write: for stat, space, modes and times
  kRead,
  kWrite,
  kReadWrite,
};

struct OpenOptions {
  Access access = Access::kRead;
  bool create = false;     // make the file when missing, with perm
  bool exclusive = false;  // with create: fail with kExists when it is there
  bool truncate = false;   // empty it
  bool append = false;     // every write goes to the end
  bool folder = false;     // fail with kNotDirectory unless it is a folder
  bool follow = true;      // false: a final link is opened itself (kExamine)
                           // or refused
  uint32_t perm = 0;       // permission bits of a created file, under the
                           // process's umask
};

enum class Whence { kStart, kCurrent, kEnd };

// An open file or folder, owned (closed on destruction). Move-only. Reads
// and writes are single system calls: a short count is possible and the
// caller loops. Opens never block on a FIFO or a device, and no device
// becomes the process's terminal.
class FileHandle {
 public:
  FileHandle() = default;
  // Takes ownership of an open handle of the system.
  explicit FileHandle(NativeFile h) : h_(h) {}
  ~FileHandle();
  FileHandle(FileHandle&& o) noexcept;
  FileHandle& operator=(FileHandle&& o) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  bool valid() const { return h_ != kNoFile; }
  // The system's handle, for a copy to a socket by the system (still owned
  // here). kNoFile once closed.
  NativeFile native() const { return h_; }

  // At the handle's position, which moves; 0 at the end.
  Result<size_t> Read(void* buf, size_t n);
  Result<size_t> Write(const void* buf, size_t n);
  // At offset; the handle's position does not move (on a handle opened to
  // append, the system may put written bytes at the end).
  Result<size_t> ReadAt(void* buf, size_t n, int64_t offset);
  Result<size_t> WriteAt(const void* buf, size_t n, int64_t offset);
  // Moves the position; returns it.
  Result<int64_t> Seek(int64_t offset, Whence whence);
  Error Truncate(int64_t size);
  Result<FileStat> Stat() const;
  // Makes what was written durable.
  Error Sync();
  Result<DiskSpace> Space() const;
  // Closes now; the handle is released even when an error is reported.
  Error Close();

 private:
  NativeFile h_ = kNoFile;
};

struct DirEntry {
  std::string name;
  FileStat stat;  // of the entry itself: a link is not followed
};

// A folder read in batches, with a position of its own: memory for one
// batch at a time, whatever the size of the folder. Move-only.
class Listing {
 public:
  // The folder that folder holds, read from its start.
  static Result<Listing> Open(const FileHandle& folder);

  Listing() = default;
  Listing(Listing&&) noexcept = default;
  Listing& operator=(Listing&&) noexcept = default;

  // The next entries, "." and ".." left out, at most max of them (at least
  // one is asked for when max is 0), in the order the folder keeps them.
  // Empty at the end. Entries removed while the folder is read are skipped.
  Result<std::vector<DirEntry>> Next(size_t max);
  bool valid() const { return h_.valid(); }
  void Close() { (void)h_.Close(); }

 private:
  FileHandle h_;
  bool end_ = false;
};

// A folder held open, below which every path resolves. Move-only.
class RootDir {
 public:
  // Opens a folder of the server's disk (an absolute or working-directory
  // path). Errors: "open <path>: <reason>".
  static Result<RootDir> Open(const std::string& path);

  RootDir() = default;
  RootDir(RootDir&&) noexcept = default;
  RootDir& operator=(RootDir&&) noexcept = default;

  // The folder rel as a RootDir of its own ("open").
  Result<RootDir> OpenFolder(std::string_view rel) const;
  // Opens rel ("open"). A final link inside is followed unless
  // opts.follow is false.
  Result<FileHandle> Open(std::string_view rel, const OpenOptions& opts) const;
  // The attributes of rel ("." allowed), following a final link or not
  // ("stat" or "lstat").
  Result<FileStat> Stat(std::string_view rel, bool follow) const;
  // The disk that holds rel ("." allowed; "statvfs").
  Result<DiskSpace> Space(std::string_view rel) const;
  // Makes the folder rel with perm under the umask ("mkdir").
  Error Mkdir(std::string_view rel, uint32_t perm) const;
  // Removes one file, link or empty folder, a link itself and never its
  // target ("remove").
  Error Remove(std::string_view rel) const;
  // Removes the file rel only while it still is the file id ("remove";
  // kNotFound when another file took the name).
  Error RemoveIfSame(std::string_view rel, const FileId& id) const;
  // Renames; with replace false an existing target is never replaced
  // (kExists) ("rename").
  Error Rename(std::string_view from, std::string_view to, bool replace) const;
  // Sets the permission bits of rel ("." allowed; "chmod").
  Error SetMode(std::string_view rel, uint32_t perm) const;
  // Sets the access and modification times of rel ("." allowed; "chtimes").
  Error SetTimes(std::string_view rel, SysTime accessed, SysTime modified) const;

  // Tests only: force the element-by-element walk (true) or the normal
  // choice (false). Not thread-safe against running calls.
  static void TEST_ForceWalk(bool on);

 private:
  explicit RootDir(FileHandle h) : h_(std::move(h)) {}
  FileHandle h_;
};

}  // namespace tb::platform

#endif  // TB_PLATFORM_FS_H_
