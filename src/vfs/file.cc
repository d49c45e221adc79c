#include "vfs/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <utility>

#include "log/events.h"
#include "vfs/errors.h"
#include "vfs/root.h"

namespace tb::vfs {

namespace {

constexpr int64_t kMaxOff = std::numeric_limits<int64_t>::max();

// The last element of a client's path, "." for the home.
std::string baseName(std::string_view name) {
  while (!name.empty() && (name.back() == '/' || name.back() == '\\')) name.remove_suffix(1);
  const size_t cut = name.find_last_of("/\\");
  if (cut != std::string_view::npos) name = name.substr(cut + 1);
  if (name.empty()) return ".";
  return std::string(name);
}

// offset + n, or -1 when it does not fit a signed 64-bit size.
int64_t end(int64_t offset, size_t n) {
  if (n > static_cast<uint64_t>(kMaxOff - offset)) return -1;
  return offset + static_cast<int64_t>(n);
}

}  // namespace

File::File(UniqueFd fd, Spec spec) : spec_(std::move(spec)), fd_(fd.release()) {
  if (spec_.meter && !spec_.dir) spec_.meter->FileOpened();
}

File::~File() { (void)Close(); }

Error File::ioErr(std::string_view op, int err) const { return PathError(op, spec_.name, Error::FromErrno(err)); }

int File::Fd() const {
  std::shared_lock lk(fdMu_);
  return fd_;
}

Error File::fits(int64_t size) {
  if (spec_.maxSize > 0 && (size < 0 || size > spec_.maxSize)) {
    tooLarge_.store(true);
    return PathError("write", spec_.name, ErrTooLarge());
  }
  return Error();
}

Error File::deny(std::string_view op) {
  spec_.log.Log(log::events::kDenied, {log::Str("op", std::string(op)), log::Str("path", spec_.name)});
  return PathError(op, spec_.name, ErrPermission());
}

void File::countRead(int64_t n) {
  if (n <= 0) return;
  read_.fetch_add(n, std::memory_order_relaxed);
  if (spec_.meter && !spec_.dir) spec_.meter->Downloaded(n);
}

void File::countWritten(int64_t n) {
  if (n <= 0) return;
  written_.fetch_add(n, std::memory_order_relaxed);
  if (spec_.meter) spec_.meter->Uploaded(n);
}

Result<size_t> File::Read(void* buf, size_t n) {
  ssize_t r = 0;
  {
    std::lock_guard pl(posMu_);
    std::shared_lock fl(fdMu_);
    if (fd_ < 0) return PathError("read", spec_.name, ErrClosed());
    if (n == 0) return size_t{0};
    do {
      r = ::read(fd_, buf, n);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return ioErr("read", errno);
    pos_ += r;
  }
  countRead(r);
  return static_cast<size_t>(r);
}

Result<size_t> File::ReadAt(void* buf, size_t n, int64_t offset) {
  if (offset < 0) return ioErr("read", EINVAL);
  size_t done = 0;
  Error err;
  {
    std::shared_lock fl(fdMu_);
    if (fd_ < 0) return PathError("read", spec_.name, ErrClosed());
    auto* p = static_cast<char*>(buf);
    while (done < n) {
      const int64_t at = end(offset, done);
      if (at < 0) break;
      const ssize_t r = pread(fd_, p + done, n - done, at);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        err = ioErr("read", errno);
        break;
      }
      if (r == 0) break;
      done += static_cast<size_t>(r);
    }
  }
  countRead(static_cast<int64_t>(done));
  if (!err.ok()) return err;
  return done;
}

Result<size_t> File::writeAll(int fd, const void* buf, size_t n, int64_t offset, size_t* done) {
  const auto* p = static_cast<const char*>(buf);
  *done = 0;
  while (*done < n) {
    const ssize_t r = offset < 0 ? ::write(fd, p + *done, n - *done)
                                 : pwrite(fd, p + *done, n - *done, offset + static_cast<int64_t>(*done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return ioErr("write", errno);
    if (r == 0) return ioErr("write", EIO);
    *done += static_cast<size_t>(r);
  }
  return *done;
}

Result<size_t> File::Write(const void* buf, size_t n) {
  size_t done = 0;
  Error err;
  bool denied = false;
  {
    std::lock_guard pl(posMu_);
    std::shared_lock fl(fdMu_);
    if (fd_ < 0) return PathError("write", spec_.name, ErrClosed());
    int64_t at = pos_;
    if (spec_.appending) {
      // The system puts appended bytes at the end; only the limit needs to
      // know where that is.
      at = -1;
      if (spec_.maxSize > 0) {
        struct stat st;
        if (fstat(fd_, &st) != 0) return ioErr("write", errno);
        at = st.st_size;
      }
    }
    if (at >= 0) {
      if (Error e = fits(end(at, n)); !e.ok()) return e;
      // SECURITY: without Delete, bytes the file had before this open may
      // not be overwritten.
      if (!spec_.appending && n > 0 && at < spec_.keep) denied = true;
    }
    if (!denied) {
      // The descriptor's own offset is the handle's position.
      auto r = writeAll(fd_, buf, n, -1, &done);
      if (!r.ok()) err = r.error();
      if (at >= 0) pos_ = at + static_cast<int64_t>(done);
    }
  }
  if (denied) return deny("write");
  countWritten(static_cast<int64_t>(done));
  if (!err.ok()) return err;
  return done;
}

Result<size_t> File::WriteAt(const void* buf, size_t n, int64_t offset) {
  if (spec_.appending) return Write(buf, n);
  if (offset < 0) return ioErr("write", EINVAL);
  if (Error e = fits(end(offset, n)); !e.ok()) return e;
  if (n > 0 && offset < spec_.keep) return deny("write");
  size_t done = 0;
  Error err;
  {
    std::shared_lock fl(fdMu_);
    if (fd_ < 0) return PathError("write", spec_.name, ErrClosed());
    auto r = writeAll(fd_, buf, n, offset, &done);
    if (!r.ok()) err = r.error();
  }
  countWritten(static_cast<int64_t>(done));
  if (!err.ok()) return err;
  return done;
}

Result<int64_t> File::Seek(int64_t offset, int whence) {
  std::lock_guard pl(posMu_);
  std::shared_lock fl(fdMu_);
  if (fd_ < 0) return PathError("seek", spec_.name, ErrClosed());
  if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) return ioErr("seek", EINVAL);
  const off_t r = lseek(fd_, offset, whence);
  if (r < 0) return ioErr("seek", errno);
  pos_ = r;
  if (spec_.dir && pos_ == 0) {
    std::lock_guard dl(dirMu_);
    if (dir_ != nullptr) rewinddir(static_cast<DIR*>(dir_));
  }
  return pos_;
}

Error File::Truncate(int64_t size) {
  if (size < 0) return ioErr("truncate", EINVAL);
  if (Error e = fits(size); !e.ok()) return e;
  if (size < spec_.keep) return deny("truncate");
  std::shared_lock fl(fdMu_);
  if (fd_ < 0) return PathError("truncate", spec_.name, ErrClosed());
  int r;
  do {
    r = ftruncate(fd_, size);
  } while (r < 0 && errno == EINTR);
  if (r != 0) return ioErr("truncate", errno);
  return Error();
}

Result<FileInfo> File::Stat() {
  std::shared_lock fl(fdMu_);
  if (fd_ < 0) return PathError("stat", spec_.name, ErrClosed());
  struct stat st;
  if (fstat(fd_, &st) != 0) return ioErr("stat", errno);
  return FileInfo::FromStat(baseName(spec_.name), st);
}

Result<std::vector<FileInfo>> File::Readdir(int count) {
  // Lock order everywhere: posMu_, fdMu_, dirMu_.
  std::shared_lock fl(fdMu_);
  std::lock_guard dl(dirMu_);
  if (fd_ < 0) return PathError("readdir", spec_.name, ErrClosed());
  if (!spec_.dir) return ioErr("readdir", ENOTDIR);
  if (dir_ == nullptr) {
    // A descriptor of its own, so the listing has its own position.
    const int fd = openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return ioErr("readdir", errno);
    DIR* d = fdopendir(fd);
    if (d == nullptr) {
      const int err = errno;
      close(fd);
      return ioErr("readdir", err);
    }
    dir_ = d;
  }
  DIR* d = static_cast<DIR*>(dir_);
  std::vector<FileInfo> out;
  while (count <= 0 || out.size() < static_cast<size_t>(count)) {
    errno = 0;
    const struct dirent* e = readdir(d);
    if (e == nullptr) {
      if (errno != 0) return ioErr("readdir", errno);
      break;
    }
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    struct stat st;
    if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // removed while we listed
      return ioErr("readdir", errno);
    }
    out.push_back(FileInfo::FromStat(std::string(name), st));
  }
  return out;
}

Error File::Sync() {
  std::shared_lock fl(fdMu_);
  if (fd_ < 0) return PathError("sync", spec_.name, ErrClosed());
  if (fsync(fd_) != 0) return ioErr("sync", errno);
  return Error();
}

Result<size_t> File::SendFile(int out_fd, int64_t offset, size_t count) {
  if (offset < 0) return ioErr("read", EINVAL);
  ssize_t r;
  {
    std::shared_lock fl(fdMu_);
    if (fd_ < 0) return PathError("read", spec_.name, ErrClosed());
    off_t off = offset;
    do {
      r = sendfile(out_fd, fd_, &off, count);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return ioErr("read", errno);
  }
  countRead(r);
  return static_cast<size_t>(r);
}

void File::TransferError(Error err) {
  if (err.ok()) return;
  std::lock_guard lk(failedMu_);
  failed_ = std::move(err);
}

Error File::closeFd() {
  std::unique_lock fl(fdMu_);
  {
    std::lock_guard dl(dirMu_);
    if (dir_ != nullptr) closedir(static_cast<DIR*>(dir_));
    dir_ = nullptr;
  }
  if (fd_ < 0) return ioErr("close", EINVAL);
  // Linux releases the descriptor even when close reports EINTR.
  const int r = close(fd_);
  const int err = errno;
  fd_ = -1;
  if (r != 0 && err != EINTR) return ioErr("close", err);
  return Error();
}

void File::discard() {
  std::lock_guard lk(closeMu_);
  if (closed_) return;
  closed_ = true;
  closeErr_ = closeFd();
  if (spec_.meter && !spec_.dir) spec_.meter->FileClosed();
}

Error File::Close() {
  Error result;
  {
    std::lock_guard lk(closeMu_);
    if (closed_) return closeErr_;
    closed_ = true;
    closeErr_ = closeFd();
    result = closeErr_;
  }
  if (spec_.meter && !spec_.dir) spec_.meter->FileClosed();
  if (spec_.dir) return result;

  const bool upload = spec_.writing;
  const log::Event& done = upload ? log::events::kUpload : log::events::kDownload;
  const log::Event& failedEvent = upload ? log::events::kUploadFailed : log::events::kDownloadFailed;
  const int64_t bytes = upload ? BytesWritten() : BytesRead();
  Error failed;
  {
    std::lock_guard lk(failedMu_);
    failed = failed_;
  }
  if (tooLarge_.load()) {
    if (spec_.fresh && spec_.root != nullptr && !spec_.local.empty()) {
      // Only the file this open made: not whatever took its name since.
      (void)spec_.root->UnlinkIfSame(spec_.local, spec_.dev, spec_.ino);
    }
    spec_.log.Log(failedEvent, {log::Str("path", spec_.name), log::Int("bytes", bytes),
                                log::Str("error", ErrTooLarge().message())});
  } else if (!failed.ok()) {
    spec_.log.Log(failedEvent,
                  {log::Str("path", spec_.name), log::Int("bytes", bytes), log::Str("error", failed.message())});
  } else {
    if (spec_.meter) spec_.meter->FileDone();
    spec_.log.Log(done, {log::Str("path", spec_.name), log::Int("bytes", bytes)});
  }
  return result;
}

}  // namespace tb::vfs
