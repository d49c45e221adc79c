/*
 * Maps the engine's file-system calls onto a real folder by putting the root in front of each
 * engine path and calling the matching POSIX function, and turns errno failures into Errors that
 * name the engine path. Opened files are DirFile handles that count bytes read, written or
 * reported as sent, and keep the latest transfer error the engine reports. On its first Close each
 * handle adds one FileRecord to the shared FileLog. Listings leave out the dot entries and are
 * sorted by name, and with no_overwrite set a truncating open uses O_EXCL and is refused as a
 * permission error.
 */
#include "ftpd/dir_fs.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "platform/posix/fd.h"

namespace tb::ftpd::testing {
namespace {

using platform::UniqueFd;

// The mode keeps only the permission bits, so a regular file with st_mode 0100644 gets 0644, while
// is_dir is taken from the full st_mode; mtime keeps the nanoseconds of st_mtim.
engine::FileInfo InfoOf(const struct stat& st, std::string name) {
  engine::FileInfo fi;
  fi.name = std::move(name);
  fi.size = st.st_size;
  fi.mode = st.st_mode & 0777;
  fi.is_dir = S_ISDIR(st.st_mode);
  fi.mtime = SysTime(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  return fi;
}

// bytes_ and closed_ are atomics and error_ sits behind mu_, so counting, error reports and Close
// can come from different threads.
class DirFile : public engine::File {
 public:
  DirFile(UniqueFd fd, std::string path, bool writing, std::shared_ptr<FileLog> log)
      : fd_(std::move(fd)), path_(std::move(path)), writing_(writing), log_(std::move(log)) {}
  // Closing in the destructor means a handle that is dropped without Close is still recorded, and
  // the closed_ flag keeps that to one record.
  ~DirFile() override { (void)Close(); }

  // A single read can return fewer bytes than asked for, and returns 0 at end of file.
  Result<size_t> Read(std::span<char> buf) override {
    ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
    if (n < 0) return Error::FromErrno(errno, "read " + path_);
    bytes_ += n;
    return static_cast<size_t>(n);
  }
  Error Write(std::span<const char> data) override {
    // write may take only part of the buffer, so each pass drops the prefix already written: 10
    // bytes taken as 6 and then 4 end the loop with bytes_ grown by 10.
    while (!data.empty()) {
      ssize_t n = ::write(fd_.get(), data.data(), data.size());
      if (n < 0) return Error::FromErrno(errno, "write " + path_);
      bytes_ += n;
      data = data.subspan(static_cast<size_t>(n));
    }
    return {};
  }
  Error Seek(int64_t offset) override {
    if (::lseek(fd_.get(), offset, SEEK_SET) < 0) return Error::FromErrno(errno, "seek " + path_);
    return {};
  }
  Result<engine::FileInfo> Stat() override {
    struct stat st;
    if (::fstat(fd_.get(), &st) != 0) return Error::FromErrno(errno, "stat " + path_);
    return InfoOf(st, path_);
  }
  // Bytes moved through the raw descriptor bypass Read, so they reach bytes_ only through
  // CountSent.
  platform::NativeFile SendHandle() override { return fd_.get(); }
  void CountSent(int64_t n) override { bytes_ += n; }
  // Only the message is kept, and a later report replaces an earlier one.
  void TransferError(const Error& err) override {
    std::lock_guard<std::mutex> l(mu_);
    error_ = err.message();
  }
  Error Close() override {
    // exchange lets only the first call build a record; later calls, including the destructor's,
    // return success and do nothing.
    if (closed_.exchange(true)) return {};
    fd_.reset();
    FileRecord r;
    r.path = path_;
    r.writing = writing_;
    r.bytes = bytes_.load();
    {
      std::lock_guard<std::mutex> l(mu_);
      r.transfer_error = error_;
    }
    std::lock_guard<std::mutex> l(log_->mu);
    log_->closed.push_back(r);
    return {};
  }

 private:
  UniqueFd fd_;
  std::string path_;
  bool writing_;
  std::shared_ptr<FileLog> log_;
  std::atomic<int64_t> bytes_{0};
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  std::string error_;
};

}  // namespace

Result<engine::FileInfo> DirFS::Stat(const std::string& path) {
  struct stat st;
  if (::stat(Local(path).c_str(), &st) != 0) return Error::FromErrno(errno, "stat " + path);
  return InfoOf(st, path);
}

Result<std::vector<engine::FileInfo>> DirFS::ReadDir(const std::string& path) {
  DIR* d = ::opendir(Local(path).c_str());
  if (d == nullptr) return Error::FromErrno(errno, "readdir " + path);
  std::vector<engine::FileInfo> out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    // An entry whose fstatat fails is left out rather than failing the whole listing; flags 0
    // follows symlinks, so a link is listed with its target's details.
    if (::fstatat(::dirfd(d), e->d_name, &st, 0) == 0) out.push_back(InfoOf(st, name));
  }
  ::closedir(d);
  // readdir's order depends on the file system, so sorting by name gives tests a stable listing.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

Result<std::unique_ptr<engine::File>> DirFS::Open(const std::string& path, engine::OpenMode mode) {
  int flags = O_CLOEXEC;
  // Any of write, create, truncate or append opens write-only, and every other mode opens
  // read-only.
  bool writing = mode.write || mode.create || mode.truncate || mode.append;
  if (writing) {
    flags |= O_WRONLY;
    if (mode.create) flags |= O_CREAT;
    // With no_overwrite, O_EXCL takes the place of O_TRUNC: together with create, an existing file
    // makes the open fail with EEXIST instead of being emptied.
    if (mode.truncate) flags |= no_overwrite_ ? O_EXCL : O_TRUNC;
    if (mode.append) flags |= O_APPEND;
  } else {
    flags |= O_RDONLY;
  }
  int fd = ::open(Local(path).c_str(), flags, 0644);
  if (fd < 0) {
    // EEXIST is turned into a permission error, so the refusal reads like an account that may not
    // overwrite.
    if (errno == EEXIST) return Error::New(ErrorKind::kPermission, "open " + path + ": permission denied");
    return Error::FromErrno(errno, "open " + path);
  }
  return std::unique_ptr<engine::File>(new DirFile(UniqueFd(fd), path, writing, log_));
}

Error DirFS::Mkdir(const std::string& path) {
  if (::mkdir(Local(path).c_str(), 0755) != 0) return Error::FromErrno(errno, "mkdir " + path);
  return {};
}

Error DirFS::Remove(const std::string& path) {
  if (::unlink(Local(path).c_str()) != 0) return Error::FromErrno(errno, "remove " + path);
  return {};
}

Error DirFS::Rmdir(const std::string& path) {
  // The root is refused before rmdir is called, with the same wording as other permission errors.
  if (path == "/") return Error::New(ErrorKind::kPermission, "remove /: permission denied");
  if (::rmdir(Local(path).c_str()) != 0) return Error::FromErrno(errno, "remove " + path);
  return {};
}

Error DirFS::Rename(const std::string& from, const std::string& to) {
  // The error names only the source path.
  if (::rename(Local(from).c_str(), Local(to).c_str()) != 0) return Error::FromErrno(errno, "rename " + from);
  return {};
}

Error DirFS::SetTimes(const std::string& path, SysTime mtime) {
  // The split below treats count() as nanoseconds: a count of 1500000000 becomes 1 second and
  // 500000000 nanoseconds.
  auto ns = mtime.time_since_epoch().count();
  // The first entry is the access time and UTIME_OMIT leaves it unchanged; only the second, the
  // modification time, is set.
  timespec ts[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)}};
  if (::utimensat(AT_FDCWD, Local(path).c_str(), ts, 0) != 0) return Error::FromErrno(errno, "chtimes " + path);
  return {};
}

}  // namespace tb::ftpd::testing
