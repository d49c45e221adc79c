/*
 * Plain file access by path on POSIX: a File owns one descriptor and its path, which every error
 * message names, and free functions stat, list, create folders, remove files and replace whole
 * files. WriteFileAtomic writes a new temporary file beside the target, syncs it, renames it over
 * the target and syncs the folder, so a reader sees either the old contents or the new ones. Reads
 * and writes retry when a signal interrupts them.
 */
#include "platform/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "platform/random.h"

namespace tb::platform {
namespace {

// Folder part of a path: "a/b" gives "a", "/b" gives "/", and a bare name gives ".", so the
// temporary file is always made in the target's own folder.
std::string parentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Loops because write may take fewer bytes than given; each partial write drops what it took, and
// EINTR retries with the rest.
Error writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno(errno, "write " + path);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

}  // namespace

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

File::File(File&& o) noexcept : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {}

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    path_ = std::move(o.path_);
  }
  return *this;
}

Result<File> File::OpenRead(const std::string& path) {
  // Non-blocking, so that a FIFO under the name cannot stall the open.
  File f;
  f.path_ = path;
  f.fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (f.fd_ < 0) return Error::FromErrno(errno, "open " + path);
  struct stat st {};
  // An early return from here on leaves the descriptor in f, whose destructor closes it.
  if (::fstat(f.fd_, &st) != 0) return Error::FromErrno(errno, "stat " + path);
  if (!S_ISREG(st.st_mode)) return Error::New(ErrorKind::kInvalidArgument, "open " + path + ": not a regular file");
  const int flags = ::fcntl(f.fd_, F_GETFL);
  // Blocking reads come back once the file is known to be regular; a failure to read or clear the
  // flags is ignored.
  if (flags >= 0) (void)::fcntl(f.fd_, F_SETFL, flags & ~O_NONBLOCK);
  return f;
}

// Unlike OpenRead, accepts any kind of file and may block in the open, for example on a FIFO with
// no writer.
Result<File> File::OpenReadAny(const std::string& path) {
  File f;
  f.path_ = path;
  f.fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (f.fd_ < 0) return Error::FromErrno(errno, "open " + path);
  return f;
}

Result<File> File::OpenAppend(const std::string& path, unsigned mode) {
  File f;
  f.path_ = path;
  // The mode applies only when the file is created and is narrowed by the umask; O_APPEND puts
  // every write at the current end.
  f.fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, static_cast<mode_t>(mode));
  if (f.fd_ < 0) return Error::FromErrno(errno, "open " + path);
  return f;
}

bool File::valid() const { return fd_ >= 0; }

Result<size_t> File::Read(void* buf, size_t n) {
  for (;;) {
    const ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return Error::FromErrno(errno, "read " + path_);
  }
}

Error File::WriteAll(std::string_view data) { return writeAll(fd_, data, path_); }

Result<int64_t> File::Size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return Error::FromErrno(errno, "stat " + path_);
  return static_cast<int64_t>(st.st_size);
}

// The descriptor is given up before close returns, so after a failed Close the destructor does not
// close it again.
Error File::Close() {
  if (fd_ < 0) return Error();
  const int rc = ::close(std::exchange(fd_, -1));
  if (rc != 0) return Error::FromErrno(errno, "close " + path_);
  return Error();
}

Result<PathInfo> StatPath(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Error::FromErrno(errno, "stat " + path);
  PathInfo info;
  info.dir = S_ISDIR(st.st_mode);
  info.regular = S_ISREG(st.st_mode);
  info.size = static_cast<int64_t>(st.st_size);
  info.modified = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                      std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return info;
}

Error WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode, std::string_view tempPrefix) {
  const std::string dir = parentOf(path);
  const size_t slash = path.rfind('/');
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  // The temporary name is built from the target's base name and the prefix; keeping it in the same
  // folder keeps the later rename on one file system.
  auto name = detail::TempFileName(base, tempPrefix);
  if (!name.ok()) return name.error().Wrap("open " + path);
  const std::string tmp = (dir == "/" ? "/" : dir + "/") + *name;
  // O_EXCL refuses a name that already exists and O_NOFOLLOW a link under it, so no existing file
  // is written through the temporary name.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, static_cast<mode_t>(mode));
  if (fd < 0) return Error::FromErrno(errno, "open " + path);
  // Cleanup for every failure after the create: closes the descriptor when still open, removes the
  // temporary file and hands back the error.
  auto fail = [&](Error e, bool open) {
    if (open) ::close(fd);
    ::unlink(tmp.c_str());
    return e;
  };
  // The mode is exact whatever the process's umask.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail(Error::FromErrno(errno, "chmod " + path), true);
  // A file replaced by root keeps its owner and group (root setting a
  // password in a service's configuration must not lock the service out of
  // it); others cannot give files away and need not.
  struct stat old {};
  if (::geteuid() == 0 && ::stat(path.c_str(), &old) == 0 && (old.st_uid != 0 || old.st_gid != 0)) {
    if (::fchown(fd, old.st_uid, old.st_gid) != 0) return fail(Error::FromErrno(errno, "chown " + path), true);
  }
  if (Error e = writeAll(fd, data, path); !e.ok()) return fail(e, true);
  if (::fsync(fd) != 0) return fail(Error::FromErrno(errno, "sync " + path), true);
  if (::close(fd) != 0) return fail(Error::FromErrno(errno, "write " + path), false);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(Error::FromErrno(errno, "rename " + path), false);
  // Make the rename itself durable; a failure here leaves a complete file
  // either way, so it is not reported.
  if (const int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); d >= 0) {
    (void)::fsync(d);
    ::close(d);
  }
  return Error();
}

// Creates each prefix ending at a slash, then the whole path: for "a/b/c" it tries "a", "a/b" and
// "a/b/c", treating EEXIST as already there. A path that already is a folder returns at once.
Error MakeDirs(const std::string& dir, unsigned mode) {
  if (dir.empty()) return Error();
  auto isDir = [&]() -> Error {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return Error::FromErrno(errno, "mkdir " + dir);
    if (!S_ISDIR(st.st_mode)) return Error::New(ErrorKind::kNotDirectory, "mkdir " + dir + ": not a directory");
    return Error();
  };
  if (isDir().ok()) return Error();
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i != dir.size() && dir[i] != '/') continue;
    const std::string part = dir.substr(0, i);
    if (::mkdir(part.c_str(), static_cast<mode_t>(mode)) == 0) continue;
    if (errno != EEXIST) return Error::FromErrno(errno, "mkdir " + part);
    // Name the file that stands where a folder should be.
    struct stat st {};
    if (i != dir.size() && ::stat(part.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      return Error::New(ErrorKind::kNotDirectory, "mkdir " + part + ": not a directory");
    }
  }
  // The final check catches a last element that exists but is not a folder, which mkdir reported
  // only as EEXIST.
  return isDir();
}

Result<std::vector<std::string>> ListNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Error::FromErrno(errno, "open " + dir);
  std::vector<std::string> names;
  // errno is cleared because readdir returns null both at the end and on error; only a changed
  // errno tells them apart.
  errno = 0;
  while (const dirent* de = ::readdir(d)) {
    const std::string_view name(de->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return Error::FromErrno(err, "read " + dir);
  return names;
}

Error RemoveFile(const std::string& path) {
  // A name that is already gone counts as removed.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Error::FromErrno(errno, "remove " + path);
  return Error();
}

}  // namespace tb::platform
