/*
 * Gives access to files only beneath a root folder held open: every path is relative, refused when
 * empty, absolute, holding a NUL or a ".." element, and resolved so that it cannot leave the root.
 * Resolution uses openat2 with RESOLVE_BENEATH; once the kernel answers ENOSYS, every later open
 * walks one element at a time with O_NOFOLLOW instead. Calls on a name open its parent folder and
 * act on the last element, or pin the file with an O_PATH descriptor and change it through that.
 * Listing reads raw entries with getdents64, stats each one, and seeks so that the next batch
 * resumes after the last entry returned.
 */
#include "platform/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <utility>

#include "base/path.h"

#ifndef SYS_fchmodat2
// Defined here when the system headers lack the call; a kernel without it answers ENOSYS, which
// SetMode handles.
#define SYS_fchmodat2 452
#endif

namespace tb::platform {

namespace {

constexpr int kUnknown = 0;
constexpr int kOpenat2 = 1;
constexpr int kWalk = 2;
// Which resolver openBeneath uses: kUnknown until the first open, then kOpenat2 or kWalk. Relaxed
// order is enough because a race between threads only repeats the probe.
std::atomic<int> g_resolver{kUnknown};
// Set by RootDir::TEST_ForceWalk to run the walk even where openat2 exists.
std::atomic<bool> g_force_walk{false};

// Bytes of raw folder entries asked of the system per read: a few hundred
// names, freed again before Listing::Next returns.
constexpr size_t kListBytes = 32 * 1024;

// Closes fd when it goes out of scope.
class Closer {
 public:
  explicit Closer(int fd = -1) : fd_(fd) {}
  ~Closer() {
    if (fd_ >= 0) ::close(fd_);
  }
  Closer(const Closer&) = delete;
  Closer& operator=(const Closer&) = delete;
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// A clean relative path: not empty, not absolute, no NUL, no "..".
bool validRel(std::string_view rel) {
  // An invalid name fails with EINVAL through badRel before any system call.
  if (rel.empty() || rel.front() == '/') return false;
  if (rel.find('\0') != std::string_view::npos) return false;
  return !HasDotDot(rel);
}

std::string context(std::string_view op, std::string_view rel) {
  std::string ctx(op);
  ctx.append(" ").append(rel);
  return ctx;
}

Error errnoErr(std::string_view op, std::string_view rel, int err) {
  return Error::FromErrno(err).Wrap(context(op, rel));
}

// Errors of path resolution: leaving the root reads as what it is.
Error resolveErr(std::string_view op, std::string_view rel, int err) {
  // openat2 reports EXDEV when resolution would leave the root; it becomes a permission error with
  // its own message.
  if (err == EXDEV) return Error::New(ErrorKind::kPermission, "path escapes from parent").Wrap(context(op, rel));
  return errnoErr(op, rel, err);
}

Error badRel(std::string_view op, std::string_view rel) { return errnoErr(op, rel, EINVAL); }

SysTime fromTimespec(const struct timespec& ts) {
  return SysTime(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

struct timespec toTimespec(SysTime t) {
  // Splits the count, taken as nanoseconds, into whole seconds and a non-negative remainder: -1.5
  // s gives -1 s and -500000000 ns, adjusted to -2 s and 500000000 ns.
  const auto ns = t.time_since_epoch().count();
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(ns / 1000000000);
  ts.tv_nsec = static_cast<long>(ns % 1000000000);
  if (ts.tv_nsec < 0) {
    ts.tv_nsec += 1000000000;
    ts.tv_sec -= 1;
  }
  return ts;
}

FileStat fromStat(const struct stat& st) {
  FileStat out;
  out.mode = static_cast<uint32_t>(st.st_mode);
  out.size = static_cast<int64_t>(st.st_size);
  out.modified = fromTimespec(st.st_mtim);
  out.accessed = fromTimespec(st.st_atim);
  out.id.device = static_cast<uint64_t>(st.st_dev);
  out.id.index = static_cast<uint64_t>(st.st_ino);
  return out;
}

Result<DiskSpace> spaceOf(int fd) {
  struct statvfs sv {};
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
  d.read_only = (sv.f_flag & ST_RDONLY) != 0;
  d.no_suid = (sv.f_flag & ST_NOSUID) != 0;
  d.name_max = sv.f_namemax;
  return d;
}

int openFlags(const OpenOptions& o) {
  int flags = 0;
  switch (o.access) {
    // Examine opens with O_PATH: a descriptor that names the file without read or write access,
    // used for stat and for pinning.
    case Access::kExamine: flags = O_PATH; break;
    case Access::kRead: flags = O_RDONLY; break;
    case Access::kWrite: flags = O_WRONLY; break;
    case Access::kReadWrite: flags = O_RDWR; break;
  }
  // Non-blocking, so that a FIFO or a device under the name cannot stall
  // the open.
  if (o.access != Access::kExamine) flags |= O_NONBLOCK | O_NOCTTY;
  if (o.create) flags |= O_CREAT;
  if (o.create && o.exclusive) flags |= O_EXCL;
  if (o.truncate) flags |= O_TRUNC;
  if (o.append) flags |= O_APPEND;
  if (o.folder) flags |= O_DIRECTORY;
  return flags;
}

int openat2Beneath(int dirfd, const char* path, int flags, mode_t mode) {
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  // The kernel rejects a non-zero mode unless a file may be created, so mode is passed only with
  // O_CREAT or O_TMPFILE.
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  // RESOLVE_BENEATH fails any step that would leave dirfd, through ".." or an absolute link;
  // RESOLVE_NO_MAGICLINKS refuses the /proc style links.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (int tries = 0;; ++tries) {
    const long r = syscall(SYS_openat2, dirfd, path, &how, sizeof how);
    if (r >= 0) return static_cast<int>(r);
    // EAGAIN: a rename raced with the walk; the kernel asks for a retry.
    if (errno == EINTR || (errno == EAGAIN && tries < 16)) continue;
    // Errors come back negated so callers can tell them from descriptors without reading errno.
    return -errno;
  }
}

// The fallback: one element at a time, never following a link.
int walkBeneath(int dirfd, std::string_view rel, int flags, mode_t mode, bool follow) {
  // cur holds the folder opened last; resetting it to the next one closes the previous, so at most
  // one intermediate descriptor is open.
  Closer cur;
  int at = dirfd;
  size_t start = 0;
  for (;;) {
    const size_t slash = rel.find('/', start);
    // For "a/b/c" the elements "a" and "b" are each opened as an O_PATH folder without following
    // links, then "c" with the caller's flags.
    const std::string comp(rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) {
      int r;
      do {
        // O_NOFOLLOW is always added, so an ordinary open of a final link fails with ELOOP
        // whatever follow says.
        r = openat(at, comp.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, mode);
      } while (r < 0 && errno == EINTR);
      if (r < 0) return -errno;
      if (follow && (flags & O_PATH)) {
        // O_PATH | O_NOFOLLOW opens a final link itself; a caller that
        // wanted its target gets the refusal a link gets here.
        struct stat st;
        if (fstat(r, &st) == 0 && S_ISLNK(st.st_mode)) {
          close(r);
          return -ELOOP;
        }
      }
      return r;
    }
    const int r = openat(at, comp.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (r < 0) return -errno;
    cur.reset(r);
    at = r;
    start = slash + 1;
  }
}

// Opens rel beneath dirfd; returns the descriptor or -errno.
int openBeneath(int dirfd, std::string_view rel, int flags, mode_t mode, bool follow) {
  // After the first answer other than ENOSYS openat2 stays in use; ENOSYS switches every later
  // open to the walk.
  if (!g_force_walk.load(std::memory_order_relaxed) && g_resolver.load(std::memory_order_relaxed) != kWalk) {
    const std::string path(rel);
    // Without follow, O_NOFOLLOW makes a final link fail, or with O_PATH opens the link itself.
    const int r = openat2Beneath(dirfd, path.c_str(), follow ? flags : flags | O_NOFOLLOW, mode);
    if (r != -ENOSYS) {
      g_resolver.store(kOpenat2, std::memory_order_relaxed);
      return r;
    }
    g_resolver.store(kWalk, std::memory_order_relaxed);
  }
  return walkBeneath(dirfd, rel, flags, mode, follow);
}

// Names an open descriptor through /proc, for calls that lack a descriptor-based form on this
// kernel.
std::string procPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// A parent folder held open (or the root itself) and the last element.
struct Parent {
  // Holds the parent descriptor when one was opened; empty when the parent is the root, which is
  // only borrowed.
  Closer owned;
  int fd = -1;
  std::string base;
};

Error parentOf(int root, std::string_view op, std::string_view rel, Parent* p) {
  if (!validRel(rel)) return badRel(op, rel);
  const size_t slash = rel.rfind('/');
  // A single name has the root as its parent, so no descriptor is opened.
  if (slash == std::string_view::npos) {
    p->fd = root;
    p->base = std::string(rel);
    return Error();
  }
  // With openat2, links along the parent path are followed as long as they stay beneath the root;
  // the walk never follows them.
  const int r = openBeneath(root, rel.substr(0, slash), O_PATH | O_DIRECTORY, 0, true);
  if (r < 0) return resolveErr(op, rel, -r);
  p->owned.reset(r);
  p->fd = r;
  p->base = std::string(rel.substr(slash + 1));
  return Error();
}

// A descriptor pinning rel ("." is the root itself), for the calls that
// change a file through its descriptor.
Error pin(int root, std::string_view op, std::string_view rel, Closer* held, int* target) {
  *target = root;
  if (rel == ".") return Error();
  if (!validRel(rel)) return badRel(op, rel);
  // With follow set, openat2 pins what a final link points to, while the walk refuses the link
  // with ELOOP.
  const int r = openBeneath(root, rel, O_PATH, 0, true);
  if (r < 0) return resolveErr("open", rel, -r);
  held->reset(r);
  *target = r;
  return Error();
}

// One raw entry as getdents64 lays them out.
struct RawEntry {
  const char* name;
  off_t next;  // the folder position just after this entry
};

// Walks the raw entries in buf[0, len).
class RawEntries {
 public:
  RawEntries(const char* buf, size_t len) : buf_(buf), len_(len) {}
  bool Next(RawEntry* out) {
    // Stops when the fixed header of the next record would pass the end; a zero or overlong
    // d_reclen also ends the walk, so a bad buffer cannot loop or overrun.
    if (pos_ + offsetof(struct dirent64, d_name) > len_) return false;
    struct dirent64 d;
    // Copied rather than cast, so the read does not depend on the buffer's alignment.
    std::memcpy(&d, buf_ + pos_, offsetof(struct dirent64, d_name));
    if (d.d_reclen == 0 || pos_ + d.d_reclen > len_) return false;
    out->name = buf_ + pos_ + offsetof(struct dirent64, d_name);
    out->next = static_cast<off_t>(d.d_off);
    pos_ += d.d_reclen;
    return true;
  }
  bool AtEnd() const { return pos_ >= len_; }

 private:
  const char* buf_;
  size_t len_;
  size_t pos_ = 0;
};

}  // namespace

// ---- FileHandle

FileHandle::~FileHandle() {
  if (h_ >= 0) ::close(h_);
}

FileHandle::FileHandle(FileHandle&& o) noexcept : h_(std::exchange(o.h_, kNoFile)) {}

FileHandle& FileHandle::operator=(FileHandle&& o) noexcept {
  if (this != &o) {
    if (h_ >= 0) ::close(h_);
    h_ = std::exchange(o.h_, kNoFile);
  }
  return *this;
}

// Read and the calls below retry on EINTR and return the count the system gave, which may be less
// than n; zero from Read means end of file.
Result<size_t> FileHandle::Read(void* buf, size_t n) {
  ssize_t r;
  do {
    r = ::read(h_, buf, n);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return Error::FromErrno(errno);
  return static_cast<size_t>(r);
}

Result<size_t> FileHandle::Write(const void* buf, size_t n) {
  ssize_t r;
  do {
    r = ::write(h_, buf, n);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return Error::FromErrno(errno);
  return static_cast<size_t>(r);
}

// pread and pwrite leave the file position unchanged, so reads and writes at offsets do not
// disturb Read, Write or Seek.
Result<size_t> FileHandle::ReadAt(void* buf, size_t n, int64_t offset) {
  ssize_t r;
  do {
    r = ::pread(h_, buf, n, offset);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return Error::FromErrno(errno);
  return static_cast<size_t>(r);
}

Result<size_t> FileHandle::WriteAt(const void* buf, size_t n, int64_t offset) {
  ssize_t r;
  do {
    r = ::pwrite(h_, buf, n, offset);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return Error::FromErrno(errno);
  return static_cast<size_t>(r);
}

Result<int64_t> FileHandle::Seek(int64_t offset, Whence whence) {
  const int w = whence == Whence::kStart ? SEEK_SET : whence == Whence::kCurrent ? SEEK_CUR : SEEK_END;
  const off_t r = ::lseek(h_, offset, w);
  if (r < 0) return Error::FromErrno(errno);
  return static_cast<int64_t>(r);
}

Error FileHandle::Truncate(int64_t size) {
  int r;
  do {
    r = ::ftruncate(h_, size);
  } while (r < 0 && errno == EINTR);
  if (r != 0) return Error::FromErrno(errno);
  return Error();
}

Result<FileStat> FileHandle::Stat() const {
  struct stat st;
  if (::fstat(h_, &st) != 0) return Error::FromErrno(errno);
  return fromStat(st);
}

Error FileHandle::Sync() {
  if (::fsync(h_) != 0) return Error::FromErrno(errno);
  return Error();
}

Result<DiskSpace> FileHandle::Space() const { return spaceOf(h_); }

Error FileHandle::Close() {
  // Closing twice reports EBADF rather than closing a number that may by now name another file.
  if (h_ < 0) return Error::FromErrno(EBADF);
  // Linux releases the descriptor even when close reports EINTR.
  const int r = ::close(std::exchange(h_, kNoFile));
  if (r != 0 && errno != EINTR) return Error::FromErrno(errno);
  return Error();
}

// ---- Listing

Result<Listing> Listing::Open(const FileHandle& folder) {
  int r;
  do {
    // Opens "." of the folder again so the listing has its own read position and a readable
    // descriptor, apart from the given handle, which may be O_PATH.
    r = openat(folder.native(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return Error::FromErrno(errno);
  Listing l;
  l.h_ = FileHandle(r);
  return l;
}

Result<std::vector<DirEntry>> Listing::Next(size_t max) {
  // A max of zero is taken as one, so each call makes progress.
  if (max == 0) max = 1;
  std::vector<DirEntry> out;
  if (!h_.valid()) return Error::FromErrno(EBADF);
  if (end_) return out;
  const int fd = h_.native();
  std::unique_ptr<char[]> buf(new char[kListBytes]);
  while (out.size() < max) {
    ssize_t n;
    do {
      // getdents64 returns as many whole records as fit, and 0 once the folder is exhausted, which
      // sets end_ so later calls return an empty batch at once.
      n = getdents64(fd, buf.get(), kListBytes);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return Error::FromErrno(errno);
    if (n == 0) {
      end_ = true;
      break;
    }
    RawEntries entries(buf.get(), static_cast<size_t>(n));
    RawEntry e;
    while (out.size() < max && entries.Next(&e)) {
      const std::string_view name(e.name);
      if (name == "." || name == "..") continue;
      struct stat st;
      // Each entry is statted relative to the listed folder without following links, so a link is
      // reported as a link.
      if (fstatat(fd, e.name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // removed while we listed
        return Error::FromErrno(errno);
      }
      out.push_back(DirEntry{std::string(name), fromStat(st)});
      // Example: with max 100 and a read of 300 records, the folder position is after record 300;
      // seeking to the 100th entry's next position makes the following call start at record 101. A
      // batch that ends at the buffer's end needs no seek.
      if (out.size() == max && !entries.AtEnd()) {
        // The read went further than the batch: continue after this entry
        // next time.
        if (lseek(fd, e.next, SEEK_SET) < 0) return Error::FromErrno(errno);
      }
    }
  }
  return out;
}

// ---- RootDir

void RootDir::TEST_ForceWalk(bool on) { g_force_walk.store(on); }

Result<RootDir> RootDir::Open(const std::string& path) {
  // The root path may be absolute; it is opened O_PATH as a folder, following links, and is the
  // only path here not checked by validRel.
  if (path.empty() || path.find('\0') != std::string::npos) return badRel("open", path);
  int fd;
  do {
    fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errnoErr("open", path, errno);
  return RootDir(FileHandle(fd));
}

Result<FileHandle> RootDir::Open(std::string_view rel, const OpenOptions& opts) const {
  if (!validRel(rel)) return badRel("open", rel);
  const int r = openBeneath(h_.native(), rel, openFlags(opts), static_cast<mode_t>(opts.perm), opts.follow);
  if (r < 0) return resolveErr("open", rel, -r);
  return FileHandle(r);
}

Result<FileStat> RootDir::Stat(std::string_view rel, bool follow) const {
  const std::string_view op = follow ? "stat" : "lstat";
  const int root = h_.native();
  struct stat st;
  if (rel == ".") {
    if (fstat(root, &st) != 0) return errnoErr(op, rel, errno);
    return fromStat(st);
  }
  if (!validRel(rel)) return badRel(op, rel);
  if (rel.find('/') == std::string_view::npos) {
    // A name directly in the root passes no folder that could be a link:
    // one fstatat answers unless a final link is to be followed.
    const std::string name(rel);
    if (fstatat(root, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errnoErr(op, rel, errno);
    // Falls through to the full open when a final link must be followed.
    if (!follow || !S_ISLNK(st.st_mode)) return fromStat(st);
  }
  // One beneath-only open of the whole path, then the attributes of what it
  // found: O_PATH opens nothing of the file itself, and without follow a
  // final link is opened as the link.
  const int r = openBeneath(root, rel, O_PATH, 0, follow);
  if (r < 0) return resolveErr(op, rel, -r);
  const Closer fd(r);
  if (fstat(r, &st) != 0) return errnoErr(op, rel, errno);
  return fromStat(st);
}

Result<DiskSpace> RootDir::Space(std::string_view rel) const {
  Closer held;
  int target;
  // pin accepts "." for the root itself, so Space can report on the root's file system.
  if (Error e = pin(h_.native(), "open", rel, &held, &target); !e.ok()) return e;
  auto d = spaceOf(target);
  if (!d.ok()) return d.error().Wrap(context("statvfs", rel));
  return d;
}

Error RootDir::Mkdir(std::string_view rel, uint32_t perm) const {
  Parent p;
  if (Error e = parentOf(h_.native(), "mkdir", rel, &p); !e.ok()) return e;
  if (mkdirat(p.fd, p.base.c_str(), static_cast<mode_t>(perm)) != 0) return errnoErr("mkdir", rel, errno);
  return Error();
}

Error RootDir::Remove(std::string_view rel) const {
  Parent p;
  if (Error e = parentOf(h_.native(), "remove", rel, &p); !e.ok()) return e;
  // Tries the name as a file first, then as an empty folder.
  if (unlinkat(p.fd, p.base.c_str(), 0) == 0) return Error();
  const int first = errno;
  if (unlinkat(p.fd, p.base.c_str(), AT_REMOVEDIR) == 0) return Error();
  const int second = errno;
  // Both failed: the folder's reason unless it was not a folder at all.
  return errnoErr("remove", rel, second == ENOTDIR ? first : second);
}

// Removes the name only if, without following a link, it still has the device and inode given; any
// other file there gives ENOENT.
Error RootDir::RemoveIfSame(std::string_view rel, const FileId& id) const {
  Parent p;
  if (Error e = parentOf(h_.native(), "remove", rel, &p); !e.ok()) return e;
  struct stat st;
  if (fstatat(p.fd, p.base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errnoErr("remove", rel, errno);
  if (fromStat(st).id != id) return errnoErr("remove", rel, ENOENT);
  if (unlinkat(p.fd, p.base.c_str(), 0) != 0) return errnoErr("remove", rel, errno);
  return Error();
}

Error RootDir::Rename(std::string_view from, std::string_view to, bool replace) const {
  Parent a;
  if (Error e = parentOf(h_.native(), "rename", from, &a); !e.ok()) return e;
  Parent b;
  if (Error e = parentOf(h_.native(), "rename", to, &b); !e.ok()) return e;
  if (replace) {
    if (renameat(a.fd, a.base.c_str(), b.fd, b.base.c_str()) != 0) return errnoErr("rename", from, errno);
    return Error();
  }
  // RENAME_NOREPLACE makes the kernel refuse with EEXIST when the target exists.
  if (renameat2(a.fd, a.base.c_str(), b.fd, b.base.c_str(), RENAME_NOREPLACE) == 0) return Error();
  if (errno != EINVAL && errno != ENOSYS) return errnoErr("rename", from, errno);
  // A file system without RENAME_NOREPLACE (or a folder moved into itself,
  // which the plain rename reports again): check, then rename.
  struct stat st;
  if (fstatat(b.fd, b.base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return errnoErr("rename", to, EEXIST);
  if (renameat(a.fd, a.base.c_str(), b.fd, b.base.c_str()) != 0) return errnoErr("rename", from, errno);
  return Error();
}

Error RootDir::SetMode(std::string_view rel, uint32_t perm) const {
  Closer held;
  int target;
  if (Error e = pin(h_.native(), "open", rel, &held, &target); !e.ok()) return e;
  const auto mode = static_cast<mode_t>(perm);
  // The descriptor pins the file; changing it through the descriptor
  // cannot be redirected by a link swapped in afterwards.
  if (syscall(SYS_fchmodat2, target, "", mode, AT_EMPTY_PATH) == 0) return Error();
  if (errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return errnoErr("chmod", rel, errno);
  if (chmod(procPath(target).c_str(), mode) != 0) return errnoErr("chmod", rel, errno);
  return Error();
}

Error RootDir::SetTimes(std::string_view rel, SysTime accessed, SysTime modified) const {
  Closer held;
  int target;
  if (Error e = pin(h_.native(), "open", rel, &held, &target); !e.ok()) return e;
  // times[0] is the access time and times[1] the modification time, the order utimensat takes.
  const struct timespec times[2] = {toTimespec(accessed), toTimespec(modified)};
  // An empty path with AT_EMPTY_PATH acts on the descriptor; when the kernel refuses that, the
  // /proc path names the same open file.
  if (utimensat(target, "", times, AT_EMPTY_PATH) == 0) return Error();
  if (errno != EINVAL && errno != ENOENT && errno != EBADF) return errnoErr("chtimes", rel, errno);
  if (utimensat(AT_FDCWD, procPath(target).c_str(), times, 0) != 0) return errnoErr("chtimes", rel, errno);
  return Error();
}

}  // namespace tb::platform
