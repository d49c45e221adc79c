#include "vfs/dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>

#include "vfs/errors.h"

namespace tb::vfs {

namespace {

// Bytes of raw entries asked of the system per read: a few hundred names,
// freed again before Next returns.
constexpr size_t kReadBytes = 32 * 1024;

// One raw entry as getdents64 lays them out.
struct RawEntry {
  const char* name;
  unsigned char type;
  off_t next;  // the folder position just after this entry
};

// Reads raw entries of the folder fd from its position into buf; 0 at the
// end, -errno on failure.
ssize_t readRawEntries(int fd, char* buf, size_t len) {
  ssize_t n;
  do {
    n = getdents64(fd, buf, len);
  } while (n < 0 && errno == EINTR);
  return n < 0 ? -errno : n;
}

// Walks the raw entries in buf[0, len).
class RawEntries {
 public:
  RawEntries(const char* buf, size_t len) : buf_(buf), len_(len) {}
  bool Next(RawEntry* out) {
    if (pos_ + offsetof(struct dirent64, d_name) > len_) return false;
    struct dirent64 d;
    std::memcpy(&d, buf_ + pos_, offsetof(struct dirent64, d_name));
    if (d.d_reclen == 0 || pos_ + d.d_reclen > len_) return false;
    out->name = buf_ + pos_ + offsetof(struct dirent64, d_name);
    out->type = d.d_type;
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

// Puts the folder's position where a later read continues with the entry
// after the last one taken.
int seekFolder(int fd, off_t pos) { return lseek(fd, pos, SEEK_SET) < 0 ? -errno : 0; }

// The attributes of the entry name of the folder fd, not following a link;
// -errno on failure.
int statEntry(int fd, const char* name, struct stat* st) {
  return fstatat(fd, name, st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -errno;
}

}  // namespace

Result<std::vector<FileInfo>> Dir::Next(size_t max) {
  if (max == 0) max = 1;
  std::lock_guard lk(mu_);
  if (!fd_.valid()) return PathError("readdir", name_, ErrClosed());
  std::vector<FileInfo> out;
  if (end_) return out;
  std::unique_ptr<char[]> buf(new char[kReadBytes]);
  while (out.size() < max) {
    const ssize_t n = readRawEntries(fd_.get(), buf.get(), kReadBytes);
    if (n < 0) return PathError("readdir", name_, Error::FromErrno(static_cast<int>(-n)));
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
      if (int r = statEntry(fd_.get(), e.name, &st); r != 0) {
        if (r == -ENOENT) continue;  // removed while we listed
        return PathError("readdir", name_, Error::FromErrno(-r));
      }
      out.push_back(FileInfo::FromStat(std::string(name), st));
      if (out.size() == max && !entries.AtEnd()) {
        // The read went further than the batch: continue after this entry
        // next time.
        if (int r = seekFolder(fd_.get(), e.next); r != 0) {
          return PathError("readdir", name_, Error::FromErrno(-r));
        }
      }
    }
  }
  return out;
}

void Dir::Close() {
  std::lock_guard lk(mu_);
  fd_.reset();
}

}  // namespace tb::vfs
