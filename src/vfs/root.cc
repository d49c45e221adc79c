#include "vfs/root.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <vector>

#include "vfs/errors.h"

#ifndef SYS_fchmodat2
#define SYS_fchmodat2 452
#endif

namespace tb::vfs {

namespace {

constexpr int kUnknown = 0;
constexpr int kOpenat2 = 1;
constexpr int kWalk = 2;
std::atomic<int> g_resolver{kUnknown};
std::atomic<bool> g_force_walk{false};

// The deepest folder tree RemoveAll descends into; each level holds one
// descriptor open.
constexpr size_t kMaxRemoveDepth = 256;

// A clean relative path: not empty, not absolute, no NUL, no "..".
bool validRel(std::string_view rel) {
  if (rel.empty() || rel.front() == '/') return false;
  if (rel.find('\0') != std::string_view::npos) return false;
  size_t start = 0;
  while (start <= rel.size()) {
    size_t slash = rel.find('/', start);
    if (slash == std::string_view::npos) slash = rel.size();
    if (rel.substr(start, slash - start) == "..") return false;
    start = slash + 1;
  }
  return true;
}

Error errnoErr(std::string_view op, std::string_view rel, int err) {
  std::string ctx(op);
  ctx.append(" ").append(rel);
  return Error::FromErrno(err).Wrap(ctx);
}

// Errors of path resolution: leaving the root reads as what it is.
Error resolveErr(std::string_view op, std::string_view rel, int err) {
  if (err == EXDEV) {
    std::string ctx(op);
    ctx.append(" ").append(rel);
    return ErrEscapes().Wrap(ctx);
  }
  return errnoErr(op, rel, err);
}

Error badRel(std::string_view op, std::string_view rel) {
  std::string ctx(op);
  ctx.append(" ").append(rel);
  return Error::FromErrno(EINVAL).Wrap(ctx);
}

int openat2Beneath(int dirfd, const char* path, int flags, mode_t mode) {
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (int tries = 0;; ++tries) {
    const long r = syscall(SYS_openat2, dirfd, path, &how, sizeof how);
    if (r >= 0) return static_cast<int>(r);
    // EAGAIN: a rename raced with the walk; the kernel asks for a retry.
    if (errno == EINTR || (errno == EAGAIN && tries < 16)) continue;
    return -errno;
  }
}

// The fallback: one element at a time, never following a link.
int walkBeneath(int dirfd, std::string_view rel, int flags, mode_t mode, bool follow) {
  UniqueFd cur;
  int at = dirfd;
  size_t start = 0;
  for (;;) {
    const size_t slash = rel.find('/', start);
    const std::string comp(rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) {
      int r;
      do {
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
  if (!g_force_walk.load(std::memory_order_relaxed) && g_resolver.load(std::memory_order_relaxed) != kWalk) {
    const std::string path(rel);
    const int r = openat2Beneath(dirfd, path.c_str(), follow ? flags : flags | O_NOFOLLOW, mode);
    if (r != -ENOSYS) {
      g_resolver.store(kOpenat2, std::memory_order_relaxed);
      return r;
    }
    g_resolver.store(kWalk, std::memory_order_relaxed);
  }
  return walkBeneath(dirfd, rel, flags, mode, follow);
}

std::string procPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace

void Root::TEST_ForceWalk(bool on) { g_force_walk.store(on); }

Result<std::shared_ptr<const Root>> Root::Open(const std::string& dir) {
  if (dir.empty() || dir.find('\0') != std::string::npos) return badRel("open", dir);
  int fd;
  do {
    fd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errnoErr("open", dir, errno);
  return std::make_shared<const Root>(UniqueFd(fd));
}

Result<std::shared_ptr<const Root>> Root::OpenRoot(std::string_view rel) const {
  auto fd = OpenAt(rel, O_PATH | O_DIRECTORY);
  if (!fd.ok()) return fd.error();
  return std::make_shared<const Root>(std::move(fd).value());
}

Result<UniqueFd> Root::OpenAt(std::string_view rel, int flags, mode_t mode, bool follow) const {
  if (!validRel(rel)) return badRel("open", rel);
  const int r = openBeneath(fd_.get(), rel, flags, mode, follow);
  if (r < 0) return resolveErr("open", rel, -r);
  return UniqueFd(r);
}

Result<Root::Parent> Root::parent(std::string_view op, std::string_view rel) const {
  if (!validRel(rel)) return badRel(op, rel);
  Parent p;
  const size_t slash = rel.rfind('/');
  if (slash == std::string_view::npos) {
    p.fd = fd_.get();
    p.base = std::string(rel);
    return p;
  }
  const int r = openBeneath(fd_.get(), rel.substr(0, slash), O_PATH | O_DIRECTORY, 0, true);
  if (r < 0) return resolveErr(op, rel, -r);
  p.owned.reset(r);
  p.fd = r;
  p.base = std::string(rel.substr(slash + 1));
  return p;
}

Result<struct stat> Root::statAt(std::string_view op, std::string_view rel, bool follow) const {
  struct stat st;
  if (rel == ".") {
    if (fstat(fd_.get(), &st) != 0) return errnoErr(op, rel, errno);
    return st;
  }
  if (!validRel(rel)) return badRel(op, rel);
  if (rel.find('/') == std::string_view::npos) {
    // A name directly in the root passes no folder that could be a link:
    // one fstatat answers unless a final link is to be followed.
    const std::string name(rel);
    if (fstatat(fd_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errnoErr(op, rel, errno);
    if (!follow || !S_ISLNK(st.st_mode)) return st;
  }
  // One beneath-only open of the whole path, then the attributes of what it
  // found: O_PATH opens nothing of the file itself, and without follow a
  // final link is opened as the link.
  const int r = openBeneath(fd_.get(), rel, O_PATH, 0, follow);
  if (r < 0) return resolveErr(op, rel, -r);
  const UniqueFd fd(r);
  if (fstat(r, &st) != 0) return errnoErr(op, rel, errno);
  return st;
}

Result<struct stat> Root::Lstat(std::string_view rel) const { return statAt("lstat", rel, false); }

Result<DiskSpace> Root::Space(std::string_view rel) const {
  if (rel == ".") {
    auto d = diskSpaceOf(fd_.get());
    if (!d.ok()) return d.error().Wrap("statvfs " + std::string(rel));
    return d;
  }
  auto fd = OpenAt(rel, O_PATH);
  if (!fd.ok()) return fd.error();
  auto d = diskSpaceOf(fd->get());
  if (!d.ok()) return d.error().Wrap("statvfs " + std::string(rel));
  return d;
}
Result<struct stat> Root::Stat(std::string_view rel) const { return statAt("stat", rel, true); }

Error Root::Mkdir(std::string_view rel, mode_t mode) const {
  auto p = parent("mkdir", rel);
  if (!p.ok()) return p.error();
  if (mkdirat(p->fd, p->base.c_str(), mode) != 0) return errnoErr("mkdir", rel, errno);
  return Error();
}

Error Root::MkdirAll(std::string_view rel, mode_t mode) const {
  if (!validRel(rel)) return badRel("mkdir", rel);
  if (auto st = Stat(rel); st.ok()) {
    return S_ISDIR(st->st_mode) ? Error() : errnoErr("mkdir", rel, ENOTDIR);
  }
  size_t end = 0;
  while (end != std::string_view::npos) {
    end = rel.find('/', end + 1);
    const std::string_view prefix = rel.substr(0, end);
    auto p = parent("mkdir", prefix);
    if (!p.ok()) return p.error();
    if (p->base == ".") continue;
    if (mkdirat(p->fd, p->base.c_str(), mode) != 0 && errno != EEXIST) return errnoErr("mkdir", prefix, errno);
  }
  auto st = Stat(rel);
  if (!st.ok()) return st.error();
  return S_ISDIR(st->st_mode) ? Error() : errnoErr("mkdir", rel, ENOTDIR);
}

Error Root::Remove(std::string_view rel) const {
  auto p = parent("remove", rel);
  if (!p.ok()) return p.error();
  if (unlinkat(p->fd, p->base.c_str(), 0) == 0) return Error();
  const int first = errno;
  if (unlinkat(p->fd, p->base.c_str(), AT_REMOVEDIR) == 0) return Error();
  const int second = errno;
  // Both failed: the folder's reason unless it was not a folder at all.
  return errnoErr("remove", rel, second == ENOTDIR ? first : second);
}

Error Root::UnlinkIfSame(std::string_view rel, dev_t dev, ino_t ino) const {
  auto p = parent("remove", rel);
  if (!p.ok()) return p.error();
  struct stat st;
  if (fstatat(p->fd, p->base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errnoErr("remove", rel, errno);
  if (st.st_dev != dev || st.st_ino != ino) return errnoErr("remove", rel, ENOENT);
  if (unlinkat(p->fd, p->base.c_str(), 0) != 0) return errnoErr("remove", rel, errno);
  return Error();
}

namespace {

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// Opens the folder `name` of dirfd for reading without following a link.
DirPtr openDirNoFollow(int dirfd, const char* name, int* err) {
  int fd;
  do {
    fd = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    *err = errno;
    return nullptr;
  }
  DIR* d = fdopendir(fd);
  if (d == nullptr) {
    *err = errno;
    close(fd);
    return nullptr;
  }
  return DirPtr(d);
}

// Empties the folder held by top, depth first, without recursion: each
// frame is an open folder and the name it has in the frame below. Links and
// files are unlinked; folders are entered only through O_NOFOLLOW opens of
// a held descriptor, so nothing outside can be reached even if entries are
// swapped while the walk runs. Returns the first error (0 if none).
int removeContents(DirPtr top) {
  struct Frame {
    DirPtr dir;
    std::string name;
  };
  std::vector<Frame> stack;
  stack.push_back({std::move(top), std::string()});
  int first = 0;
  while (!stack.empty()) {
    Frame& f = stack.back();
    errno = 0;
    const struct dirent* e = readdir(f.dir.get());
    if (e == nullptr) {
      if (errno != 0 && first == 0) first = errno;
      Frame done = std::move(stack.back());
      stack.pop_back();
      if (!stack.empty()) {
        const int parentfd = dirfd(stack.back().dir.get());
        done.dir.reset();
        if (unlinkat(parentfd, done.name.c_str(), AT_REMOVEDIR) != 0 && first == 0) first = errno;
      }
      continue;
    }
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    const int fd = dirfd(f.dir.get());
    if (e->d_type != DT_DIR && unlinkat(fd, e->d_name, 0) == 0) continue;
    if (e->d_type != DT_DIR && errno != EISDIR && errno != EPERM) {
      if (errno != ENOENT && first == 0) first = errno;
      continue;
    }
    if (stack.size() >= kMaxRemoveDepth) {
      if (first == 0) first = ELOOP;
      continue;
    }
    int err = 0;
    DirPtr sub = openDirNoFollow(fd, e->d_name, &err);
    if (sub == nullptr) {
      // Not a folder after all (swapped, or a link): unlink the entry.
      if ((err == ENOTDIR || err == ELOOP) && unlinkat(fd, e->d_name, 0) == 0) continue;
      if (err != ENOENT && first == 0) first = err;
      continue;
    }
    std::string sub_name(name);
    stack.push_back({std::move(sub), std::move(sub_name)});
  }
  return first;
}

}  // namespace

Error Root::RemoveAll(std::string_view rel) const {
  auto p = parent("remove", rel);
  if (!p.ok()) {
    return p.error().Is(ErrorKind::kNotFound) ? Error() : p.error();
  }
  const char* base = p->base.c_str();
  if (unlinkat(p->fd, base, 0) == 0 || errno == ENOENT) return Error();
  const int first = errno;
  int err = 0;
  DirPtr d = openDirNoFollow(p->fd, base, &err);
  if (d == nullptr) {
    if (err == ENOENT) return Error();
    return errnoErr("remove", rel, (err == ENOTDIR || err == ELOOP) ? first : err);
  }
  const int inner = removeContents(std::move(d));
  if (unlinkat(p->fd, base, AT_REMOVEDIR) == 0 || errno == ENOENT) return Error();
  return errnoErr("remove", rel, inner != 0 ? inner : errno);
}

Error Root::Rename(std::string_view from, std::string_view to, bool replace) const {
  auto a = parent("rename", from);
  if (!a.ok()) return a.error();
  auto b = parent("rename", to);
  if (!b.ok()) return b.error();
  if (replace) {
    if (renameat(a->fd, a->base.c_str(), b->fd, b->base.c_str()) != 0) return errnoErr("rename", from, errno);
    return Error();
  }
  if (renameat2(a->fd, a->base.c_str(), b->fd, b->base.c_str(), RENAME_NOREPLACE) == 0) return Error();
  if (errno != EINVAL && errno != ENOSYS) return errnoErr("rename", from, errno);
  // A file system without RENAME_NOREPLACE (or a folder moved into itself,
  // which the plain rename reports again): check, then rename.
  struct stat st;
  if (fstatat(b->fd, b->base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return errnoErr("rename", to, EEXIST);
  if (renameat(a->fd, a->base.c_str(), b->fd, b->base.c_str()) != 0) return errnoErr("rename", from, errno);
  return Error();
}

Error Root::Chmod(std::string_view rel, mode_t mode) const {
  UniqueFd held;
  int target = fd_.get();
  if (rel != ".") {
    auto fd = OpenAt(rel, O_PATH);
    if (!fd.ok()) return fd.error();
    held = std::move(fd).value();
    target = held.get();
  }
  // The descriptor pins the file; changing it through the descriptor
  // cannot be redirected by a link swapped in afterwards.
  if (syscall(SYS_fchmodat2, target, "", mode, AT_EMPTY_PATH) == 0) return Error();
  if (errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return errnoErr("chmod", rel, errno);
  if (chmod(procPath(target).c_str(), mode) != 0) return errnoErr("chmod", rel, errno);
  return Error();
}

Error Root::Chtimes(std::string_view rel, const struct timespec times[2]) const {
  UniqueFd held;
  int target = fd_.get();
  if (rel != ".") {
    auto fd = OpenAt(rel, O_PATH);
    if (!fd.ok()) return fd.error();
    held = std::move(fd).value();
    target = held.get();
  }
  if (utimensat(target, "", times, AT_EMPTY_PATH) == 0) return Error();
  if (errno != EINVAL && errno != ENOENT && errno != EBADF) return errnoErr("chtimes", rel, errno);
  if (utimensat(AT_FDCWD, procPath(target).c_str(), times, 0) != 0) return errnoErr("chtimes", rel, errno);
  return Error();
}

}  // namespace tb::vfs
