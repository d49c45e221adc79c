/*
 * Adapts the engine's SFTP requests to one client's vfs::FS. Opens become file handles, and an
 * append open gets a handle that always writes at the end. Commands map to FS calls, listings and
 * stats become ListerAt objects, and statvfs becomes a SpaceInfo. FS errors pass through status(),
 * which turns permission, not-found, not-empty and exists kinds into SFTP codes. A handlers value
 * must already be owned by a shared_ptr before Roles is called, because Roles hands out
 * shared_from_this.
 */
#include "sftpd/handlers.h"

#include <algorithm>
#include <chrono>

#include "sftpd/engine/protocol.h"
#include "vfs/file.h"

namespace tb::sftpd {

using namespace engine;

namespace {

// Creation mode passed to OpenFile when an open creates a file.
constexpr uint32_t kFileMode = 0644;
// Mode passed to Mkdir.
constexpr uint32_t kDirMode = 0755;

// Why a removal or a rename failed, in the status message that clients
// print after their own words ("Couldn't remove directory: ...").
constexpr std::string_view kNotEmptyText = "the folder is not empty";
constexpr std::string_view kExistsText = "the new name is already taken";

// A File of the client's FS as the engine's open file.
class fileHandle : public FileHandle {
 public:
  explicit fileHandle(std::shared_ptr<vfs::File> f) : f_(std::move(f)) {}
  Result<size_t> ReadAt(std::span<char> buf, int64_t offset) override {
    return f_->ReadAt(buf.data(), buf.size(), offset);
  }
  Result<size_t> WriteAt(std::string_view data, int64_t offset) override {
    return f_->WriteAt(data.data(), data.size(), offset);
  }
  void TransferError(const Error& err) override { f_->TransferError(err); }
  Error Close() override { return f_->Close(); }

 protected:
  std::shared_ptr<vfs::File> f_;
};

// appendFile: a File opened for appending whose positioned write ignores
// the offset and appends, so the limit is checked against the file's
// current size.
class appendFile final : public fileHandle {
 public:
  using fileHandle::fileHandle;
  // The offset the client sent is dropped, so writes land wherever the append-mode File puts them.
  Result<size_t> WriteAt(std::string_view data, int64_t) override { return f_->Write(data); }
};

// duration_cast truncates toward zero, so 1.9 s after the epoch gives 1 and -1.5 s gives -1.
int64_t seconds(SysTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

// Only these four bits are mapped; the read/write mode is ORed in by open, and every other bit is
// ignored.
int mapFlags(uint32_t pflags) {
  int flags = 0;
  if (pflags & SSH_FXF_CREAT) flags |= vfs::kOpenCreate;
  if (pflags & SSH_FXF_EXCL) flags |= vfs::kOpenExclusive;
  if (pflags & SSH_FXF_TRUNC) flags |= vfs::kOpenTruncate;
  if (pflags & SSH_FXF_APPEND) flags |= vfs::kOpenAppend;
  return flags;
}

// Kinds are tested in this order, so an error matching several takes the first. An ok error is
// returned as is.
Error status(const Error& err) {
  if (err.ok()) return err;
  if (err.Is(ErrorKind::kPermission)) return StatusError(SSH_FX_PERMISSION_DENIED);
  if (err.Is(ErrorKind::kNotFound)) return StatusError(SSH_FX_NO_SUCH_FILE);
  if (err.Is(ErrorKind::kNotEmpty)) return StatusError(SSH_FX_FAILURE, kNotEmptyText);
  if (err.Is(ErrorKind::kExists)) return StatusError(SSH_FX_FAILURE, kExistsText);
  return err;
}

engine::FileInfo toEngine(const vfs::FileInfo& fi) {
  engine::FileInfo out;
  out.name = fi.name;
  out.size = fi.size;
  out.mode = fi.mode;
  out.mtime = seconds(fi.mtime);
  out.atime = seconds(fi.atime);
  return out;
}

// Serves any offset from memory. With one entry, offset 0 gives n=1 and end; offset 1 or a
// negative offset gives 0 and end.
Result<size_t> listerAt::ListAt(std::span<engine::FileInfo> out, int64_t offset, bool* end) {
  if (offset < 0 || static_cast<uint64_t>(offset) >= entries_.size()) {
    *end = true;
    return size_t{0};
  }
  size_t from = static_cast<size_t>(offset);
  size_t n = std::min(out.size(), entries_.size() - from);
  for (size_t i = 0; i < n; ++i) out[i] = toEngine(entries_[from + i]);
  *end = from + n >= entries_.size();
  return n;
}

// *end is set before the offset check, so even a refused out-of-order request reports whether the
// listing already ended.
Result<size_t> dirLister::ListAt(std::span<engine::FileInfo> out, int64_t offset, bool* end) {
  *end = end_;
  // next_ counts the entries handed out, so after batches of 100 and 37 the next request must use
  // offset 137.
  if (offset != next_) return StatusError(SSH_FX_FAILURE, "listing offset out of order");
  if (end_ || out.empty()) return size_t{0};
  auto batch = dir_->Next(out.size());
  if (!batch.ok()) return status(batch.error());
  // Sorting is per batch only; names are not ordered across batches.
  std::sort(batch->begin(), batch->end(),
            [](const vfs::FileInfo& a, const vfs::FileInfo& b) { return a.name < b.name; });
  const size_t n = std::min(out.size(), batch->size());
  for (size_t i = 0; i < n; ++i) out[i] = toEngine((*batch)[i]);
  next_ += static_cast<int64_t>(n);
  // A short batch is the last one.
  end_ = n < out.size();
  *end = end_;
  return n;
}

engine::Handlers handlers::Roles() {
  // All five roles share this one object.
  auto self = shared_from_this();
  return engine::Handlers{self, self, self, self, self};
}

Result<engine::SpaceInfo> handlers::Filespace(const Request& r) {
  auto d = fs_->Space(r.Filepath);
  if (!d.ok()) return status(d.error());
  engine::SpaceInfo s;
  s.bsize = d->block_size;
  s.frsize = d->fragment_size;
  s.blocks = d->blocks;
  s.bfree = d->blocks_free;
  s.bavail = d->blocks_avail;
  s.files = d->files;
  s.ffree = d->files_free;
  s.favail = d->files_avail;
  s.fsid = d->fsid;
  // Only the read-only and no-suid flags are reported.
  s.flag = (d->read_only ? SSH2_FXE_STATVFS_ST_RDONLY : 0) | (d->no_suid ? SSH2_FXE_STATVFS_ST_NOSUID : 0);
  s.namemax = d->name_max;
  return s;
}

Result<std::unique_ptr<FileHandle>> handlers::open(const Request& r, int mode) {
  auto f = fs_->OpenFile(r.Filepath, mode | mapFlags(r.Flags), kFileMode);
  if (!f.ok()) return status(f.error());
  // Append is checked on the request itself, independent of the kOpenAppend bit from mapFlags.
  if (r.HasFlag(SSH_FXF_APPEND)) return std::unique_ptr<FileHandle>(new appendFile(std::move(*f)));
  return std::unique_ptr<FileHandle>(new fileHandle(std::move(*f)));
}

Result<std::unique_ptr<FileHandle>> handlers::Fileread(const Request& r) { return open(r, vfs::kOpenRead); }
Result<std::unique_ptr<FileHandle>> handlers::Filewrite(const Request& r) { return open(r, vfs::kOpenWrite); }
Result<std::unique_ptr<FileHandle>> handlers::OpenFile(const Request& r) { return open(r, vfs::kOpenReadWrite); }

Error handlers::setstat(const Request& r) {
  // In this order, stopping at the first error; owner and group are ignored.
  if (r.HasAttr(SSH_FILEXFER_ATTR_SIZE)) {
    // A larger value would turn negative in the int64_t cast below.
    if (r.Attrs.size > static_cast<uint64_t>(INT64_MAX)) return StatusError(SSH_FX_FAILURE, "size out of range");
    if (Error e = fs_->Truncate(r.Filepath, static_cast<int64_t>(r.Attrs.size)); !e.ok()) return e;
  }
  if (r.HasAttr(SSH_FILEXFER_ATTR_PERMISSIONS)) {
    // Only the permission bits are kept; setuid, setgid, sticky and type bits are dropped.
    if (Error e = fs_->Chmod(r.Filepath, r.Attrs.permissions & 0777); !e.ok()) return e;
  }
  if (r.HasAttr(SSH_FILEXFER_ATTR_ACMODTIME)) {
    // Both times are read as whole seconds since the epoch.
    SysTime at{std::chrono::seconds(r.Attrs.atime)};
    SysTime mt{std::chrono::seconds(r.Attrs.mtime)};
    if (Error e = fs_->Chtimes(r.Filepath, at, mt); !e.ok()) return e;
  }
  return Error();
}

Error handlers::Filecmd(const Request& r) {
  if (r.Method == "Mkdir") return status(fs_->Mkdir(r.Filepath, kDirMode));
  // Both methods reach the same FS Remove.
  if (r.Method == "Rmdir" || r.Method == "Remove") return status(fs_->Remove(r.Filepath));
  if (r.Method == "Rename") {
    // A plain SFTP rename never replaces an existing name.
    if (fs_->Lstat(r.Target).ok()) return StatusError(SSH_FX_FAILURE, kExistsText);
    return status(fs_->Rename(r.Filepath, r.Target));
  }
  // Left to the FS, which may replace the target.
  if (r.Method == "PosixRename") return status(fs_->Rename(r.Filepath, r.Target));
  if (r.Method == "Setstat") return status(setstat(r));
  // Any other method is refused as unsupported.
  return StatusError(SSH_FX_OP_UNSUPPORTED);
}

Result<std::unique_ptr<ListerAt>> handlers::Filelist(const Request& r) {
  if (r.Method == "List") {
    auto dir = fs_->OpenDir(r.Filepath);
    if (!dir.ok()) return status(dir.error());
    return std::unique_ptr<ListerAt>(new dirLister(std::move(*dir)));
  }
  if (r.Method == "Stat" || r.Method == "Lstat") {
    // Stat follows a final link; Lstat reports the link itself.
    auto fi = r.Method == "Stat" ? fs_->Stat(r.Filepath) : fs_->Lstat(r.Filepath);
    if (!fi.ok()) return status(fi.error());
    // A one-entry listing, served by offset through listerAt.
    return std::unique_ptr<ListerAt>(new listerAt({std::move(*fi)}));
  }
  return StatusError(SSH_FX_OP_UNSUPPORTED);
}

}  // namespace tb::sftpd
