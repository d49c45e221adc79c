// FS: the file system one signed-in client sees, made per login over the
// account's home folder.
//
// On every call it makes the client's path local to the home folder (no
// path can leave it), checks the account's permissions (refusals are
// logged as "denied"), performs the operation through the confined home
// handle, logs the changes it makes ("mkdir", "delete", "rename") and
// rewrites every error as a path error naming the client's path, never a
// path of the server's disk. Files it opens are the File handles that
// enforce the upload limit and count the bytes moved.
//
// Names are client paths: any string, absolute or relative, with forward or
// backward slashes, taken from the home folder. Open flags are one of
// kOpenRead, kOpenWrite or kOpenReadWrite, plus any of kOpenCreate,
// kOpenExclusive, kOpenTruncate and kOpenAppend.
//
// Thread-safety: the protocol engines may call one FS from several tasks at
// once; everything is safe for concurrent use. SetMeter and SetMaxFileSize
// reach files opened after the call. Ownership: the front end owns the FS
// (shared_ptr) and calls Close once when the client's connection ends or it
// logs in again; files still open keep the home folder open until they are
// closed.
#ifndef TB_VFS_FS_H_
#define TB_VFS_FS_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"
#include "log/log.h"
#include "vfs/dir.h"
#include "vfs/diskspace.h"
#include "vfs/errors.h"
#include "vfs/file.h"
#include "vfs/fileinfo.h"
#include "vfs/meter.h"
#include "vfs/perms.h"
#include "vfs/root.h"

namespace tb::vfs {

// How FS::OpenFile opens a file: one access mode and any of the others.
inline constexpr int kOpenRead = 0;
inline constexpr int kOpenWrite = 1;
inline constexpr int kOpenReadWrite = 2;
inline constexpr int kOpenAccess = 3;      // the bits of the access mode
inline constexpr int kOpenCreate = 4;      // make the file when it is missing
inline constexpr int kOpenExclusive = 8;   // with kOpenCreate: fail when it is there
inline constexpr int kOpenTruncate = 16;   // empty it
inline constexpr int kOpenAppend = 32;     // every write goes to the end

// Opens an account's home folder: rootDir is the shared folder of the
// configuration, home the account's home relative to it with forward
// slashes ("." for the root itself). Missing folders of home are made with
// mode 0755. A home that would leave the root is refused. Errors may name
// server paths: they are for the activity log, not for clients.
Result<std::shared_ptr<const Root>> OpenHome(const std::string& rootDir, const std::string& home);

class FS {
 public:
  // REQUIRES: home is not null.
  FS(std::shared_ptr<const Root> home, Perms perms, log::Logger log);
  FS(const FS&) = delete;
  FS& operator=(const FS&) = delete;

  // Where transferred bytes and finished files are counted (may be null).
  void SetMeter(std::shared_ptr<Meter> meter);
  // The upload limit in bytes; 0 or less means none.
  void SetMaxFileSize(int64_t bytes);
  // Lets go of the home folder; later calls fail with kClosed.
  Error Close();
  const Perms& perms() const { return perms_; }

  // Opens a file or folder. Refused, before anything is created or
  // truncated, when the process has no descriptor to spare for a client
  // (platform/fdbudget.h).
  Result<std::shared_ptr<File>> OpenFile(std::string_view name, int flags, uint32_t perm);
  Result<FileInfo> Stat(std::string_view name);
  Result<FileInfo> Lstat(std::string_view name);
  // Every entry of a folder (links not followed), sorted by the bytes of
  // their names. Holds the whole folder: listings sent to clients use
  // OpenDir instead.
  Result<std::vector<FileInfo>> ReadDir(std::string_view name);
  // Opens a folder for reading in batches, with the checks of opening it
  // (a folder needs List); a file gives ("readdir", name, not a directory).
  Result<std::unique_ptr<Dir>> OpenDir(std::string_view name);
  // The size and free room of the disk that holds name, which must be
  // one the client may stat.
  Result<DiskSpace> Space(std::string_view name);
  Error Mkdir(std::string_view name, uint32_t perm);
  Error Remove(std::string_view name);
  Error Rename(std::string_view oldName, std::string_view newName);
  Error Truncate(std::string_view name, int64_t size);
  Error Chmod(std::string_view name, uint32_t mode);
  Error Chtimes(std::string_view name, SysTime atime, SysTime mtime);

 private:
  // The local path of name, or the refusal (logged).
  Result<std::string> resolve(std::string_view op, std::string_view name);
  Error deny(std::string_view op, std::string_view name);
  // The home handle, or null once closed.
  std::shared_ptr<const Root> root() const;
  Result<FileInfo> stat(std::string_view op, std::string_view name, bool follow);
  Result<std::shared_ptr<File>> openForRead(std::string_view name, const std::string& local,
                                            const std::shared_ptr<const Root>& root);

  const Perms perms_;
  const log::Logger log_;
  std::atomic<int64_t> maxSize_{0};

  mutable std::mutex mu_;
  std::shared_ptr<const Root> root_;  // GUARDED_BY(mu_)
  std::shared_ptr<Meter> meter_;      // GUARDED_BY(mu_)
};

// The FS of one login: no upload limit and no meter until they are set.
std::shared_ptr<FS> New(std::shared_ptr<const Root> home, Perms perms, log::Logger log);

// The path error (op, name, innermost cause of err); ok for ok.
Error pathErr(std::string_view op, std::string_view name, const Error& err);

}  // namespace tb::vfs

#endif  // TB_VFS_FS_H_
