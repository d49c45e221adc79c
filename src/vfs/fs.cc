#include "vfs/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

#include "log/events.h"
#include "platform/fdbudget.h"
#include "base/quote.h"
#include "vfs/local.h"

namespace tb::vfs {

namespace {

// The last element of a clean local path.
std::string lastElement(std::string_view local) {
  const size_t cut = local.rfind('/');
  return std::string(cut == std::string_view::npos ? local : local.substr(cut + 1));
}

struct timespec toTimespec(SysTime t) {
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

// The account's home as a clean relative path, or nothing when it would
// leave the root.
std::optional<std::string> cleanHome(std::string_view home) {
  if (home.empty() || home.front() == '/' || home.find('\0') != std::string_view::npos) return std::nullopt;
  std::string out;
  size_t start = 0;
  while (start <= home.size()) {
    size_t slash = home.find('/', start);
    if (slash == std::string_view::npos) slash = home.size();
    const std::string_view part = home.substr(start, slash - start);
    start = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    if (!out.empty()) out.push_back('/');
    out.append(part);
  }
  if (out.empty()) return std::string(".");
  return out;
}

constexpr int kOpenFlags = O_ACCMODE | O_CREAT | O_EXCL | O_TRUNC | O_APPEND;

// A new descriptor, open for reading, of the folder held by fd.
Result<UniqueFd> reopenDir(int fd) {
  int r;
  do {
    r = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return Error::FromErrno(errno);
  return UniqueFd(r);
}

}  // namespace

Result<std::shared_ptr<const Root>> OpenHome(const std::string& rootDir, const std::string& home) {
  auto root = Root::Open(rootDir);
  if (!root.ok()) return root.error();
  if (home == ".") return root;
  const auto rel = cleanHome(home);
  if (!rel) return ErrEscapes().Wrap("home " + Quote(home));
  if (*rel == ".") return root;
  if (Error e = (*root)->MkdirAll(*rel, 0755); !e.ok()) return e;
  return (*root)->OpenRoot(*rel);
}

std::shared_ptr<FS> New(std::shared_ptr<const Root> home, Perms perms, log::Logger log) {
  return std::make_shared<FS>(std::move(home), perms, std::move(log));
}

Error pathErr(std::string_view op, std::string_view name, const Error& err) {
  if (err.ok()) return Error();
  return PathError(op, name, Innermost(err));
}

FS::FS(std::shared_ptr<const Root> home, Perms perms, log::Logger log)
    : perms_(perms), log_(std::move(log)), root_(std::move(home)) {}

void FS::SetMeter(std::shared_ptr<Meter> meter) {
  std::lock_guard lk(mu_);
  meter_ = std::move(meter);
}

void FS::SetMaxFileSize(int64_t bytes) { maxSize_.store(bytes); }

Error FS::Close() {
  std::lock_guard lk(mu_);
  root_.reset();
  return Error();
}

std::shared_ptr<const Root> FS::root() const {
  std::lock_guard lk(mu_);
  return root_;
}

Error FS::deny(std::string_view op, std::string_view name) {
  log_.Log(log::events::kDenied, {log::Str("op", std::string(op)), log::Str("path", std::string(name))});
  return PathError(op, name, ErrPermission());
}

Result<std::string> FS::resolve(std::string_view op, std::string_view name) {
  auto rel = local(name);
  if (!rel) return deny(op, name);
  return std::move(*rel);
}

Result<std::shared_ptr<File>> FS::OpenFile(std::string_view name, int flags, uint32_t perm) {
  auto rel = resolve("open", name);
  if (!rel.ok()) return rel.error();
  auto root = this->root();
  if (!root) return PathError("open", name, ErrClosed());
  // Asked before anything is created or truncated: a client's file never
  // takes a descriptor kept for the rest of the process.
  if (!platform::FdRoom(platform::FdShare::kConnection)) return PathError("open", name, Error::New(std::string(platform::kOutOfFds)));
  int f = flags & kOpenFlags;
  const int acc = f & O_ACCMODE;
  if (acc != O_WRONLY && acc != O_RDWR && (f & (O_CREAT | O_TRUNC | O_APPEND)) == 0) {
    return openForRead(name, *rel, root);
  }
  if (!perms_.Write || (acc == O_RDWR && !perms_.Read)) return deny("open", name);
  if ((f & O_TRUNC) && !perms_.Delete) {
    // Without Delete an upload may only make a new file.
    if ((f & O_CREAT) == 0) return deny("open", name);
    f = (f & ~O_TRUNC) | O_EXCL;
  }
  // Exclusive means something only together with create.
  if ((f & O_CREAT) == 0) f &= ~O_EXCL;
  bool fresh = (f & (O_TRUNC | O_EXCL)) != 0;
  bool addedExcl = false;
  if (!fresh && (f & O_CREAT)) {
    auto st = root->Lstat(*rel);
    if (!st.ok() && st.error().Is(ErrorKind::kNotFound)) {
      // Create it exclusively, so "fresh" cannot be wrong if another
      // client makes the file in between.
      fresh = true;
      addedExcl = true;
      f |= O_EXCL;
    }
  }
  const mode_t mode = (perm & 0666) != 0 ? (perm & 0666) : 0644;
  auto fd = root->OpenAt(*rel, f | O_NONBLOCK | O_NOCTTY, mode);
  if (!fd.ok() && addedExcl && fd.error().Is(ErrorKind::kExists)) {
    f &= ~O_EXCL;
    fresh = false;
    fd = root->OpenAt(*rel, f | O_NONBLOCK | O_NOCTTY, mode);
  }
  if (!fd.ok()) {
    if (fd.error().Is(ErrorKind::kExists) && !perms_.Delete) return deny("open", name);
    return pathErr("open", name, fd.error());
  }
  struct stat st;
  if (fstat(fd->get(), &st) != 0) return pathErr("open", name, Error::FromErrno(errno));
  if (S_ISDIR(st.st_mode)) return pathErr("open", name, Error::FromErrno(EISDIR));
  if (!S_ISREG(st.st_mode)) return PathError("open", name, Error::New(ErrorKind::kInvalidArgument, "not a regular file"));

  File::Spec spec;
  spec.name = std::string(name);
  spec.local = std::move(rel).value();
  spec.writing = true;
  spec.fresh = fresh;
  spec.appending = (f & O_APPEND) != 0;
  spec.keep = (!perms_.Delete && !fresh) ? static_cast<int64_t>(st.st_size) : 0;
  spec.dev = st.st_dev;
  spec.ino = st.st_ino;
  spec.maxSize = maxSize_.load();
  {
    std::lock_guard lk(mu_);
    spec.meter = meter_;
  }
  spec.log = log_;
  spec.root = std::move(root);
  return std::make_shared<File>(std::move(fd).value(), std::move(spec));
}

Result<std::shared_ptr<File>> FS::openForRead(std::string_view name, const std::string& local,
                                              const std::shared_ptr<const Root>& root) {
  auto fd = root->OpenAt(local, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd.ok()) {
    // An account that may neither read nor list must not learn whether a
    // path exists.
    if (perms_.Read || perms_.List) return pathErr("open", name, fd.error());
    return deny("open", name);
  }
  struct stat st;
  if (fstat(fd->get(), &st) != 0) return pathErr("open", name, Error::FromErrno(errno));
  const bool dir = S_ISDIR(st.st_mode);
  if (dir ? !perms_.List : !perms_.Read) return deny("open", name);
  if (!dir && !S_ISREG(st.st_mode)) {
    return PathError("open", name, Error::New(ErrorKind::kInvalidArgument, "not a regular file"));
  }
  File::Spec spec;
  spec.name = std::string(name);
  spec.dir = dir;
  spec.dev = st.st_dev;
  spec.ino = st.st_ino;
  spec.maxSize = maxSize_.load();
  {
    std::lock_guard lk(mu_);
    spec.meter = meter_;
  }
  spec.log = log_;
  return std::make_shared<File>(std::move(fd).value(), std::move(spec));
}

Result<FileInfo> FS::stat(std::string_view op, std::string_view name, bool follow) {
  auto rel = resolve(op, name);
  if (!rel.ok()) return rel.error();
  auto root = this->root();
  if (!root) return PathError(op, name, ErrClosed());
  auto st = follow ? root->Stat(*rel) : root->Lstat(*rel);
  if (perms_.Read || perms_.List) {
    if (!st.ok()) return pathErr(op, name, st.error());
    return FileInfo::FromStat(lastElement(*rel), *st);
  }
  // Without Read and List only folders may be examined, so that clients
  // can still change into them; anything else, missing paths included, is
  // refused alike.
  if (st.ok() && S_ISDIR(st->st_mode)) return FileInfo::FromStat(lastElement(*rel), *st);
  return deny(op, name);
}

Result<FileInfo> FS::Stat(std::string_view name) { return stat("stat", name, true); }
Result<FileInfo> FS::Lstat(std::string_view name) { return stat("lstat", name, false); }

Result<DiskSpace> FS::Space(std::string_view name) {
  auto fi = stat("statvfs", name, true);
  if (!fi.ok()) return fi.error();
  auto rel = resolve("statvfs", name);
  if (!rel.ok()) return rel.error();
  auto root = this->root();
  if (!root) return PathError("statvfs", name, ErrClosed());
  auto d = root->Space(*rel);
  if (!d.ok()) return pathErr("statvfs", name, d.error());
  return d;
}

Result<std::unique_ptr<Dir>> FS::OpenDir(std::string_view name) {
  auto f = OpenFile(name, O_RDONLY, 0);
  if (!f.ok()) return f.error();
  File& file = **f;
  if (!file.IsDir()) {
    file.discard();
    return pathErr("readdir", name, Error::FromErrno(ENOTDIR));
  }
  // A descriptor of the listing's own, so that its position is its own.
  auto fd = reopenDir(file.Fd());
  file.discard();
  if (!fd.ok()) return pathErr("readdir", name, fd.error());
  return std::make_unique<Dir>(std::move(fd).value(), std::string(name));
}

Result<std::vector<FileInfo>> FS::ReadDir(std::string_view name) {
  auto dir = OpenDir(name);
  if (!dir.ok()) return dir.error();
  std::vector<FileInfo> out;
  for (;;) {
    auto batch = (*dir)->Next(1024);
    if (!batch.ok()) return batch.error();
    if (batch->empty()) break;
    for (auto& e : *batch) out.push_back(std::move(e));
  }
  std::sort(out.begin(), out.end(), [](const FileInfo& a, const FileInfo& b) { return a.name < b.name; });
  return out;
}

Error FS::Mkdir(std::string_view name, uint32_t perm) {
  auto rel = resolve("mkdir", name);
  if (!rel.ok()) return rel.error();
  if (!perms_.Write) return deny("mkdir", name);
  auto root = this->root();
  if (!root) return PathError("mkdir", name, ErrClosed());
  const mode_t mode = perm == 0 ? 0755 : (perm & 0777);
  if (Error e = root->Mkdir(*rel, mode); !e.ok()) return pathErr("mkdir", name, e);
  log_.Log(log::events::kMkdir, {log::Str("path", std::string(name))});
  return Error();
}

Error FS::MkdirAll(std::string_view name, uint32_t perm) {
  auto rel = resolve("mkdir", name);
  if (!rel.ok()) return rel.error();
  if (!perms_.Write) return deny("mkdir", name);
  auto root = this->root();
  if (!root) return PathError("mkdir", name, ErrClosed());
  const mode_t mode = perm == 0 ? 0755 : (perm & 0777);
  if (*rel != ".") {
    if (Error e = root->MkdirAll(*rel, mode); !e.ok()) return pathErr("mkdir", name, e);
  }
  log_.Log(log::events::kMkdir, {log::Str("path", std::string(name))});
  return Error();
}

Error FS::Remove(std::string_view name) {
  auto rel = resolve("remove", name);
  if (!rel.ok()) return rel.error();
  if (!perms_.Delete || *rel == ".") return deny("remove", name);
  auto root = this->root();
  if (!root) return PathError("remove", name, ErrClosed());
  if (Error e = root->Remove(*rel); !e.ok()) return pathErr("remove", name, e);
  log_.Log(log::events::kDelete, {log::Str("path", std::string(name))});
  return Error();
}

Error FS::RemoveAll(std::string_view name) {
  auto rel = resolve("remove", name);
  if (!rel.ok()) return rel.error();
  if (!perms_.Delete || *rel == ".") return deny("remove", name);
  auto root = this->root();
  if (!root) return PathError("remove", name, ErrClosed());
  if (Error e = root->RemoveAll(*rel); !e.ok()) return pathErr("remove", name, e);
  log_.Log(log::events::kDelete, {log::Str("path", std::string(name))});
  return Error();
}

Error FS::Rename(std::string_view oldName, std::string_view newName) {
  auto from = resolve("rename", oldName);
  if (!from.ok()) return from.error();
  auto to = resolve("rename", newName);
  if (!to.ok()) return to.error();
  if (!perms_.Write || *from == "." || *to == ".") return deny("rename", oldName);
  auto root = this->root();
  if (!root) return PathError("rename", oldName, ErrClosed());
  // Renaming onto an existing entry replaces it, which needs Delete; the
  // rename itself refuses to replace, so a target made in between is safe.
  if (!perms_.Delete && root->Lstat(*to).ok()) return deny("rename", newName);
  if (Error e = root->Rename(*from, *to, perms_.Delete); !e.ok()) {
    if (!perms_.Delete && e.Is(ErrorKind::kExists)) return deny("rename", newName);
    return pathErr("rename", oldName, e);
  }
  log_.Log(log::events::kRename, {log::Str("path", std::string(oldName)), log::Str("target", std::string(newName))});
  return Error();
}

Error FS::Truncate(std::string_view name, int64_t size) {
  auto rel = resolve("truncate", name);
  if (!rel.ok()) return rel.error();
  if (!perms_.Write) return deny("truncate", name);
  const int64_t max = maxSize_.load();
  if (max > 0 && size > max) return PathError("truncate", name, ErrTooLarge());
  if (size < 0) return PathError("truncate", name, Error::FromErrno(EINVAL));
  auto root = this->root();
  if (!root) return PathError("truncate", name, ErrClosed());
  auto fd = root->OpenAt(*rel, O_WRONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd.ok()) return pathErr("truncate", name, fd.error());
  if (!perms_.Delete) {
    struct stat st;
    if (fstat(fd->get(), &st) != 0) return pathErr("truncate", name, Error::FromErrno(errno));
    // Shrinking destroys data.
    if (size < st.st_size) return deny("truncate", name);
  }
  int r;
  do {
    r = ftruncate(fd->get(), size);
  } while (r != 0 && errno == EINTR);
  if (r != 0) return pathErr("truncate", name, Error::FromErrno(errno));
  return Error();
}

Error FS::Chmod(std::string_view name, uint32_t mode) {
  auto rel = resolve("chmod", name);
  if (!rel.ok()) return rel.error();
  if (!perms_.Write) return deny("chmod", name);
  auto root = this->root();
  if (!root) return PathError("chmod", name, ErrClosed());
  return pathErr("chmod", name, root->Chmod(*rel, mode & 0777));
}

Error FS::Chown(std::string_view name, int, int) { return deny("chown", name); }

Error FS::Chtimes(std::string_view name, SysTime atime, SysTime mtime) {
  auto rel = resolve("chtimes", name);
  if (!rel.ok()) return rel.error();
  if (!perms_.Write) return deny("chtimes", name);
  auto root = this->root();
  if (!root) return PathError("chtimes", name, ErrClosed());
  const struct timespec times[2] = {toTimespec(atime), toTimespec(mtime)};
  return pathErr("chtimes", name, root->Chtimes(*rel, times));
}

}  // namespace tb::vfs
