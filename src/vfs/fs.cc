/*
 * Implements the file system of one login. Each call turns the client's name into a home-local
 * path with resolve, checks Perms, takes a copy of the home handle under mu_ and acts through that
 * Root. Refusals go through deny, which logs them and returns a permission error. Other failures
 * go through pathErr, so the client sees only its own name. OpenFile splits into a plain read path
 * (openForRead) and a write path that first rewrites the flags to fit Delete. Both paths build a
 * File::Spec from the current upload limit and meter, and after Close every call that needs the
 * handle returns ErrClosed.
 */
#include "vfs/fs.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

#include "base/path.h"
#include "base/quote.h"
#include "log/events.h"
#include "platform/fdbudget.h"
#include "vfs/local.h"

namespace tb::vfs {

namespace {

// The last element of a clean local path.
std::string lastElement(std::string_view local) {
  // For "a/b" this gives "b"; a path without a slash, such as ".", is returned whole.
  const size_t cut = local.rfind('/');
  return std::string(cut == std::string_view::npos ? local : local.substr(cut + 1));
}

// The account's home as a clean relative path, or nothing when it would
// leave the root.
std::optional<std::string> cleanHome(std::string_view home) {
  // Empty, absolute and NUL-bearing homes are refused before cleaning, and so is any home
  // HasDotDot flags.
  if (home.empty() || home.front() == '/' || home.find('\0') != std::string_view::npos) return std::nullopt;
  if (HasDotDot(home)) return std::nullopt;
  return CleanPath(home);
}

// Every flag bit OpenFile knows (63); any other bit a caller passes is dropped.
constexpr int kOpenFlags = kOpenAccess | kOpenCreate | kOpenExclusive | kOpenTruncate | kOpenAppend;

// Options with only the access mode set; create, truncate and the rest keep their defaults.
platform::OpenOptions dataOpen(platform::Access access) {
  platform::OpenOptions o;
  o.access = access;
  return o;
}

}  // namespace

Result<std::shared_ptr<const Root>> OpenHome(const std::string& rootDir, const std::string& home) {
  auto root = Root::Open(rootDir);
  if (!root.ok()) return root.error();
  // "." is the root itself, so nothing is made or reopened.
  if (home == ".") return root;
  const auto rel = cleanHome(home);
  if (!rel) return ErrEscapes().Wrap("home " + Quote(home));
  // A home that only cleans to ".", such as "./", also gives the root itself.
  if (*rel == ".") return root;
  // The home's folders are made first so that OpenRoot finds them on a first login.
  if (Error e = (*root)->MkdirAll(*rel, 0755); !e.ok()) return e;
  return (*root)->OpenRoot(*rel);
}

std::shared_ptr<FS> New(std::shared_ptr<const Root> home, Perms perms, log::Logger log) {
  return std::make_shared<FS>(std::move(home), perms, std::move(log));
}

Error pathErr(std::string_view op, std::string_view name, const Error& err) {
  // An ok error stays ok, so callers may pass a result through unchecked.
  if (err.ok()) return Error();
  // Only the innermost cause is kept, which drops the "op path" layers that Root adds with its
  // relative path.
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
  // Files already opened keep their own copies of the handle; only later calls through this FS see
  // null.
  root_.reset();
  return Error();
}

std::shared_ptr<const Root> FS::root() const {
  std::lock_guard lk(mu_);
  // Returned by copy, so a caller keeps the home alive for its whole call even if Close runs
  // meanwhile.
  return root_;
}

Error FS::deny(std::string_view op, std::string_view name) {
  log_.Log(log::events::kDenied, {log::Str("op", std::string(op)), log::Str("path", std::string(name))});
  return PathError(op, name, ErrPermission());
}

Result<std::string> FS::resolve(std::string_view op, std::string_view name) {
  auto rel = local(name);
  // A name local() refuses is treated as a permission refusal and logged as one.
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
  // f is rewritten below to match the account's rights; acc keeps the access mode the client asked
  // for.
  int f = flags & kOpenFlags;
  const int acc = f & kOpenAccess;
  // Only an open that cannot change anything takes the read path, where folders may also be
  // opened.
  if (acc != kOpenWrite && acc != kOpenReadWrite && (f & (kOpenCreate | kOpenTruncate | kOpenAppend)) == 0) {
    return openForRead(name, *rel, root);
  }
  // Read-write needs both Write and Read; write-only needs just Write.
  if (!perms_.Write || (acc == kOpenReadWrite && !perms_.Read)) return deny("open", name);
  if ((f & kOpenTruncate) && !perms_.Delete) {
    // Without Delete an upload may only make a new file.
    if ((f & kOpenCreate) == 0) return deny("open", name);
    // For example Write|Create|Truncate (21) becomes Write|Create|Exclusive (13): the open then
    // fails on an existing file, and that failure is turned into a refusal below.
    f = (f & ~kOpenTruncate) | kOpenExclusive;
  }
  // Exclusive means something only together with create.
  if ((f & kOpenCreate) == 0) f &= ~kOpenExclusive;
  // fresh marks a file that starts empty or new, so nothing older in it is at stake.
  bool fresh = (f & (kOpenTruncate | kOpenExclusive)) != 0;
  bool addedExcl = false;
  // Create without truncate or exclusive keeps an existing file's data, so fresh is only set once
  // the file is known to be missing.
  if (!fresh && (f & kOpenCreate)) {
    auto st = root->Lstat(*rel);
    if (!st.ok() && st.error().Is(ErrorKind::kNotFound)) {
      // Create it exclusively, so "fresh" cannot be wrong if another
      // client makes the file in between.
      fresh = true;
      addedExcl = true;
      f |= kOpenExclusive;
    }
  }
  platform::OpenOptions o = dataOpen(acc == kOpenReadWrite ? platform::Access::kReadWrite
                                     : acc == kOpenWrite   ? platform::Access::kWrite
                                                           : platform::Access::kRead);
  o.create = (f & kOpenCreate) != 0;
  o.exclusive = (f & kOpenExclusive) != 0;
  o.truncate = (f & kOpenTruncate) != 0;
  o.append = (f & kOpenAppend) != 0;
  // Only read and write bits are kept, with 0644 when none remain: 0755 gives 0644, and 0 or 0111
  // gives 0644.
  o.perm = (perm & 0666) != 0 ? (perm & 0666) : 0644;
  auto h = root->OpenAt(*rel, o);
  // Another client made the file after the Lstat, so it is opened again as an existing file and
  // fresh is cleared.
  if (!h.ok() && addedExcl && h.error().Is(ErrorKind::kExists)) {
    f &= ~kOpenExclusive;
    o.exclusive = false;
    fresh = false;
    h = root->OpenAt(*rel, o);
  }
  if (!h.ok()) {
    // Without Delete, an existing file in the way of an exclusive create counts as a refused
    // overwrite.
    if (h.error().Is(ErrorKind::kExists) && !perms_.Delete) return deny("open", name);
    return pathErr("open", name, h.error());
  }
  auto st = h->Stat();
  if (!st.ok()) return pathErr("open", name, st.error());
  // A folder opened for writing fails the way the system reports one (EISDIR).
  if (st->IsFolder()) return pathErr("open", name, Error::FromErrno(EISDIR));
  if (!st->IsRegular()) return PathError("open", name, Error::New(ErrorKind::kInvalidArgument, "not a regular file"));

  File::Spec spec;
  spec.name = std::string(name);
  spec.local = std::move(rel).value();
  spec.writing = true;
  spec.fresh = fresh;
  spec.appending = (f & kOpenAppend) != 0;
  // Without Delete, an existing file's size at open is handed to File, which may not write below
  // it.
  spec.keep = (!perms_.Delete && !fresh) ? st->size : 0;
  spec.id = st->id;
  // The limit and the meter are read now, so SetMaxFileSize and SetMeter reach only files opened
  // later.
  spec.maxSize = maxSize_.load();
  {
    std::lock_guard lk(mu_);
    spec.meter = meter_;
  }
  spec.log = log_;
  // Write handles keep the home folder open after Close until they are closed.
  spec.root = std::move(root);
  return std::make_shared<File>(std::move(h).value(), std::move(spec));
}

Result<std::shared_ptr<File>> FS::openForRead(std::string_view name, const std::string& local,
                                              const std::shared_ptr<const Root>& root) {
  auto h = root->OpenAt(local, dataOpen(platform::Access::kRead));
  if (!h.ok()) {
    // An account that may neither read nor list must not learn whether a
    // path exists.
    if (perms_.Read || perms_.List) return pathErr("open", name, h.error());
    return deny("open", name);
  }
  auto st = h->Stat();
  if (!st.ok()) return pathErr("open", name, st.error());
  const bool dir = st->IsFolder();
  // A folder needs List and a file needs Read.
  if (dir ? !perms_.List : !perms_.Read) return deny("open", name);
  if (!dir && !st->IsRegular()) {
    return PathError("open", name, Error::New(ErrorKind::kInvalidArgument, "not a regular file"));
  }
  File::Spec spec;
  spec.name = std::string(name);
  spec.dir = dir;
  spec.id = st->id;
  spec.maxSize = maxSize_.load();
  {
    std::lock_guard lk(mu_);
    spec.meter = meter_;
  }
  spec.log = log_;
  return std::make_shared<File>(std::move(h).value(), std::move(spec));
}

Result<FileInfo> FS::stat(std::string_view op, std::string_view name, bool follow) {
  auto rel = resolve(op, name);
  if (!rel.ok()) return rel.error();
  auto root = this->root();
  if (!root) return PathError(op, name, ErrClosed());
  auto st = follow ? root->Stat(*rel) : root->Lstat(*rel);
  if (perms_.Read || perms_.List) {
    if (!st.ok()) return pathErr(op, name, st.error());
    // The name is the path's last element, so the home itself reports ".".
    return FileInfo::FromStat(lastElement(*rel), *st);
  }
  // Without Read and List only folders may be examined, so that clients
  // can still change into them; anything else, missing paths included, is
  // refused alike.
  if (st.ok() && st->IsFolder()) return FileInfo::FromStat(lastElement(*rel), *st);
  return deny(op, name);
}

Result<FileInfo> FS::Stat(std::string_view name) { return stat("stat", name, true); }
Result<FileInfo> FS::Lstat(std::string_view name) { return stat("lstat", name, false); }

Result<DiskSpace> FS::Space(std::string_view name) {
  // The stat call applies the stat permission rules, so free space is only told for a path the
  // client may examine.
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
  auto f = OpenFile(name, kOpenRead, 0);
  if (!f.ok()) return f.error();
  File& file = **f;
  if (!file.IsDir()) {
    // The file handle is only needed for the checks, so it is let go on both paths.
    file.discard();
    return pathErr("readdir", name, Error::FromErrno(ENOTDIR));
  }
  // A handle of the listing's own, so that its position is its own.
  auto listing = file.openListing();
  file.discard();
  if (!listing.ok()) return pathErr("readdir", name, listing.error());
  return std::make_unique<Dir>(std::move(listing).value(), std::string(name));
}

Result<std::vector<FileInfo>> FS::ReadDir(std::string_view name) {
  auto dir = OpenDir(name);
  if (!dir.ok()) return dir.error();
  std::vector<FileInfo> out;
  for (;;) {
    // Batches of up to 1024 entries are read until an empty batch ends the folder; an error in any
    // batch discards what was read.
    auto batch = (*dir)->Next(1024);
    if (!batch.ok()) return batch.error();
    if (batch->empty()) break;
    for (auto& e : *batch) out.push_back(std::move(e));
  }
  // std::string comparison orders names by their bytes.
  std::sort(out.begin(), out.end(), [](const FileInfo& a, const FileInfo& b) { return a.name < b.name; });
  return out;
}

Error FS::Mkdir(std::string_view name, uint32_t perm) {
  auto rel = resolve("mkdir", name);
  if (!rel.ok()) return rel.error();
  if (!perms_.Write) return deny("mkdir", name);
  auto root = this->root();
  if (!root) return PathError("mkdir", name, ErrClosed());
  // A zero mode gives 0755; otherwise only the permission bits are kept, so 01777 becomes 0777.
  const uint32_t mode = perm == 0 ? 0755 : (perm & 0777);
  if (Error e = root->Mkdir(*rel, mode); !e.ok()) return pathErr("mkdir", name, e);
  log_.Log(log::events::kMkdir, {log::Str("path", std::string(name))});
  return Error();
}

Error FS::Remove(std::string_view name) {
  auto rel = resolve("remove", name);
  if (!rel.ok()) return rel.error();
  // The home folder itself can never be removed, even with Delete.
  if (!perms_.Delete || *rel == ".") return deny("remove", name);
  auto root = this->root();
  if (!root) return PathError("remove", name, ErrClosed());
  if (Error e = root->Remove(*rel); !e.ok()) return pathErr("remove", name, e);
  log_.Log(log::events::kDelete, {log::Str("path", std::string(name))});
  return Error();
}

Error FS::Rename(std::string_view oldName, std::string_view newName) {
  auto from = resolve("rename", oldName);
  if (!from.ok()) return from.error();
  auto to = resolve("rename", newName);
  if (!to.ok()) return to.error();
  // Neither end may be the home folder; this refusal names the old path.
  if (!perms_.Write || *from == "." || *to == ".") return deny("rename", oldName);
  auto root = this->root();
  if (!root) return PathError("rename", oldName, ErrClosed());
  // Renaming onto an existing entry replaces it, which needs Delete; the
  // rename itself refuses to replace, so a target made in between is safe.
  if (!perms_.Delete && root->Lstat(*to).ok()) return deny("rename", newName);
  if (Error e = root->Rename(*from, *to, perms_.Delete); !e.ok()) {
    // A target that appeared after the Lstat fails with kExists and is refused the same way.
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
  // The limit is checked before the sign, so a negative size is only reported when it passes the
  // limit check.
  if (max > 0 && size > max) return PathError("truncate", name, ErrTooLarge());
  if (size < 0) return PathError("truncate", name, Error::FromErrno(EINVAL));
  auto root = this->root();
  if (!root) return PathError("truncate", name, ErrClosed());
  // Opened for writing without create, so a missing file is an error rather than a new empty file.
  auto h = root->OpenAt(*rel, dataOpen(platform::Access::kWrite));
  if (!h.ok()) return pathErr("truncate", name, h.error());
  if (!perms_.Delete) {
    auto st = h->Stat();
    if (!st.ok()) return pathErr("truncate", name, st.error());
    // Shrinking destroys data.
    if (size < st->size) return deny("truncate", name);
  }
  if (Error e = h->Truncate(size); !e.ok()) return pathErr("truncate", name, e);
  return Error();
}

Error FS::Chmod(std::string_view name, uint32_t mode) {
  auto rel = resolve("chmod", name);
  if (!rel.ok()) return rel.error();
  if (!perms_.Write) return deny("chmod", name);
  auto root = this->root();
  if (!root) return PathError("chmod", name, ErrClosed());
  // Special bits such as setuid are dropped; pathErr passes success through as ok.
  return pathErr("chmod", name, root->Chmod(*rel, mode & 0777));
}

Error FS::Chtimes(std::string_view name, SysTime atime, SysTime mtime) {
  auto rel = resolve("chtimes", name);
  if (!rel.ok()) return rel.error();
  if (!perms_.Write) return deny("chtimes", name);
  auto root = this->root();
  if (!root) return PathError("chtimes", name, ErrClosed());
  return pathErr("chtimes", name, root->Chtimes(*rel, atime, mtime));
}

}  // namespace tb::vfs
