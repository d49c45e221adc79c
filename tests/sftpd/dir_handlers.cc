/*
 * Serves the test DirHandlers from a real folder: each request path is appended to the root and
 * handled with plain POSIX calls. Open turns SFTP open flags into open(2) flags and returns an
 * FdFile. The FdFile reads and writes by offset and reports closes and transfer errors to its
 * owner's counters. Filecmd dispatches on the request's method name. Filelist answers Stat, Lstat
 * and List with a VecLister over a vector filled up front. Any other method gets
 * SSH_FX_OP_UNSUPPORTED.
 */
#include "sftpd/dir_handlers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "sftpd/engine/protocol.h"

namespace tb::sftpd::testing {

using namespace engine;

namespace {

// Owns the descriptor. Close sets it to -1, so the destructor closes only a handle whose Close was
// never called. The owner must outlive the handle.
class FdFile : public FileHandle {
 public:
  FdFile(int fd, bool append, DirHandlers* owner) : fd_(fd), append_(append), owner_(owner) {}
  ~FdFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  // pread leaves the file position alone. A short count is returned as is, and 0 means end of
  // file.
  Result<size_t> ReadAt(std::span<char> buf, int64_t offset) override {
    ssize_t n = ::pread(fd_, buf.data(), buf.size(), offset);
    if (n < 0) return Error::FromErrno(errno, "read");
    return static_cast<size_t>(n);
  }
  Result<size_t> WriteAt(std::string_view data, int64_t offset) override {
    // Appending ignores the offset: the bytes land at the end.
    ssize_t n = append_ ? ::write(fd_, data.data(), data.size()) : ::pwrite(fd_, data.data(), data.size(), offset);
    if (n < 0) return Error::FromErrno(errno, "write");
    return static_cast<size_t>(n);
  }
  // Only counts; the owner's counter is what the engine tests read to see whether an upload was
  // marked failed.
  void TransferError(const Error&) override { ++owner_->transfer_errors; }
  Error Close() override {
    // Counted before close runs, so a failing close still counts.
    ++owner_->closes;
    int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0 ? Error() : Error::FromErrno(errno, "close");
  }

 private:
  int fd_;
  bool append_;
  DirHandlers* owner_;
};

// Pages a fixed vector. With 5 entries and room for 2, offset 4 gives n = 1 and sets end. Offset 5
// gives 0 entries with end set.
class VecLister : public ListerAt {
 public:
  explicit VecLister(std::vector<FileInfo> v) : v_(std::move(v)) {}
  Result<size_t> ListAt(std::span<FileInfo> out, int64_t offset, bool* end) override {
    if (offset < 0 || static_cast<size_t>(offset) >= v_.size()) {
      *end = true;
      return size_t{0};
    }
    size_t n = std::min(out.size(), v_.size() - static_cast<size_t>(offset));
    std::copy_n(v_.begin() + offset, n, out.begin());
    *end = static_cast<size_t>(offset) + n >= v_.size();
    return n;
  }

 private:
  std::vector<FileInfo> v_;
};

// Only name, size, mode and both times are copied; other FileInfo fields keep their defaults.
FileInfo FromStat(const std::string& name, const struct stat& st) {
  FileInfo fi;
  fi.name = name;
  fi.size = st.st_size;
  fi.mode = st.st_mode;
  fi.mtime = st.st_mtime;
  fi.atime = st.st_atime;
  return fi;
}

}  // namespace

// mode is the access mode and each SFTP flag adds its open(2) flag. 0644 is used only when O_CREAT
// creates the file, and O_CLOEXEC keeps the descriptor out of child processes.
Result<std::unique_ptr<FileHandle>> DirHandlers::Open(const Request& r, int mode) {
  int flags = mode;
  if (r.HasFlag(SSH_FXF_CREAT)) flags |= O_CREAT;
  if (r.HasFlag(SSH_FXF_TRUNC)) flags |= O_TRUNC;
  if (r.HasFlag(SSH_FXF_EXCL)) flags |= O_EXCL;
  bool append = r.HasFlag(SSH_FXF_APPEND);
  if (append) flags |= O_APPEND;
  int fd = ::open(Local(r.Filepath).c_str(), flags | O_CLOEXEC, 0644);
  // The error names the client's path, not the local one.
  if (fd < 0) return Error::FromErrno(errno, "open " + r.Filepath);
  // Only successful opens count, so equal opens and closes mean every file handle was closed.
  ++opens;
  return std::unique_ptr<FileHandle>(new FdFile(fd, append, this));
}

Result<std::unique_ptr<FileHandle>> DirHandlers::Fileread(const Request& r) { return Open(r, O_RDONLY); }
Result<std::unique_ptr<FileHandle>> DirHandlers::Filewrite(const Request& r) { return Open(r, O_WRONLY); }
Result<std::unique_ptr<FileHandle>> DirHandlers::OpenFile(const Request& r) { return Open(r, O_RDWR); }

Error DirHandlers::Filecmd(const Request& r) {
  std::string p = Local(r.Filepath);
  auto check = [&](int rc, const char* op) {
    return rc == 0 ? Error() : Error::FromErrno(errno, std::string(op) + " " + r.Filepath);
  };
  if (r.Method == "Mkdir") return check(::mkdir(p.c_str(), 0755), "mkdir");
  // remove(3) deletes a file or an empty folder, so both methods share it.
  if (r.Method == "Remove" || r.Method == "Rmdir") return check(::remove(p.c_str()), "remove");
  if (r.Method == "PosixRename") return check(::rename(p.c_str(), Local(r.Target).c_str()), "rename");
  if (r.Method == "Rename") {
    struct stat st;
    // lstat is used, so even a dangling link at the target counts as existing. PosixRename skips
    // this check and replaces the target.
    if (::lstat(Local(r.Target).c_str(), &st) == 0) return StatusError(SSH_FX_FAILURE, "target exists");
    return check(::rename(p.c_str(), Local(r.Target).c_str()), "rename");
  }
  if (r.Method == "Setstat") {
    // Size, permissions and times are applied in that order. The first failure returns and leaves
    // the earlier changes in place.
    if (r.HasAttr(SSH_FILEXFER_ATTR_SIZE)) {
      if (Error e = check(::truncate(p.c_str(), static_cast<off_t>(r.Attrs.size)), "truncate"); !e.ok()) return e;
    }
    if (r.HasAttr(SSH_FILEXFER_ATTR_PERMISSIONS)) {
      // Only permission bits reach chmod; file type and setuid bits are masked off.
      if (Error e = check(::chmod(p.c_str(), r.Attrs.permissions & 0777), "chmod"); !e.ok()) return e;
    }
    if (r.HasAttr(SSH_FILEXFER_ATTR_ACMODTIME)) {
      struct timeval tv[2] = {{static_cast<time_t>(r.Attrs.atime), 0}, {static_cast<time_t>(r.Attrs.mtime), 0}};
      if (Error e = check(::utimes(p.c_str(), tv), "chtimes"); !e.ok()) return e;
    }
    return Error();
  }
  return StatusError(SSH_FX_OP_UNSUPPORTED);
}

Result<std::unique_ptr<ListerAt>> DirHandlers::Filelist(const Request& r) {
  std::string p = Local(r.Filepath);
  if (r.Method == "Stat" || r.Method == "Lstat") {
    struct stat st;
    int rc = r.Method == "Stat" ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st);
    if (rc != 0) return Error::FromErrno(errno, "stat " + r.Filepath);
    // "/a/b" gives "b". Without a slash, rfind gives npos, npos + 1 wraps to 0, and the whole path
    // is kept.
    std::string base = r.Filepath.substr(r.Filepath.rfind('/') + 1);
    return std::unique_ptr<ListerAt>(new VecLister({FromStat(base, st)}));
  }
  if (r.Method == "List") {
    DIR* d = ::opendir(p.c_str());
    if (d == nullptr) return Error::FromErrno(errno, "readdir " + r.Filepath);
    std::vector<FileInfo> v;
    while (dirent* de = ::readdir(d)) {
      std::string n = de->d_name;
      if (n == "." || n == "..") continue;
      struct stat st;
      // Entries that vanish before lstat are left out. lstat describes a link as itself, not its
      // target.
      if (::lstat((p + "/" + n).c_str(), &st) == 0) v.push_back(FromStat(n, st));
    }
    ::closedir(d);
    // Sorting by name makes listings repeatable whatever order readdir returns.
    std::sort(v.begin(), v.end(), [](auto& a, auto& b) { return a.name < b.name; });
    return std::unique_ptr<ListerAt>(new VecLister(std::move(v)));
  }
  return StatusError(SSH_FX_OP_UNSUPPORTED);
}

}  // namespace tb::sftpd::testing
