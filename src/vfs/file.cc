/*
 * Wraps one system file handle with the client's rules. Sequential calls take posMu_ then fdMu_
 * shared, positioned calls only fdMu_ shared, and closeHandle takes fdMu_ exclusively, so it waits
 * for calls in flight. Writes and truncations pass fits and the keep rule before any byte moves,
 * and counts go to the atomics and the meter after the locks are dropped. Close runs once under
 * closeMu_, then for a file picks one event from tooLarge_, the recorded failure or success.
 */
#include "vfs/file.h"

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
  // Trailing separators go first, so "a/b/" gives "b" and "/" or "" gives "."; both '/' and '\\'
  // count as separators.
  const size_t cut = name.find_last_of("/\\");
  if (cut != std::string_view::npos) name = name.substr(cut + 1);
  if (name.empty()) return ".";
  return std::string(name);
}

// offset + n, or -1 when it does not fit a signed 64-bit size.
int64_t end(int64_t offset, size_t n) {
  // For offset >= 0 the subtraction cannot overflow; e.g. offset kMaxOff - 10 with n 20 gives -1,
  // which fits() treats as too large when a limit is set.
  if (n > static_cast<uint64_t>(kMaxOff - offset)) return -1;
  return offset + static_cast<int64_t>(n);
}

}  // namespace

File::File(platform::FileHandle h, Spec spec) : spec_(std::move(spec)), h_(std::move(h)) {
  // Folders are not counted as opened files; Close and discard undo this with FileClosed under the
  // same condition.
  if (spec_.meter && !spec_.dir) spec_.meter->FileOpened();
}

File::~File() { (void)Close(); }

Error File::ioErr(std::string_view op, int err) const { return PathError(op, spec_.name, Error::FromErrno(err)); }
Error File::ioErr(std::string_view op, const Error& err) const { return PathError(op, spec_.name, err); }

platform::NativeFile File::Native() const {
  std::shared_lock lk(fdMu_);
  return h_.native();
}

Error File::fits(int64_t size) {
  // A negative size is what end() returns on overflow, so it fails the limit too; tooLarge_ makes
  // Close log the failed event and possibly remove a fresh file.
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
  // Reads of a folder are kept out of the meter's downloads, but still counted in read_.
  if (spec_.meter && !spec_.dir) spec_.meter->Downloaded(n);
}

void File::countWritten(int64_t n) {
  if (n <= 0) return;
  written_.fetch_add(n, std::memory_order_relaxed);
  if (spec_.meter) spec_.meter->Uploaded(n);
}

Result<size_t> File::Read(void* buf, size_t n) {
  size_t r = 0;
  {
    // posMu_ before fdMu_, the one lock order, so Seek and Write cannot interleave with this
    // read's position update.
    std::lock_guard pl(posMu_);
    std::shared_lock fl(fdMu_);
    if (!h_.valid()) return PathError("read", spec_.name, ErrClosed());
    if (n == 0) return size_t{0};
    auto got = h_.Read(buf, n);
    if (!got.ok()) return ioErr("read", got.error());
    r = *got;
    pos_ += static_cast<int64_t>(r);
  }
  countRead(static_cast<int64_t>(r));
  return r;
}

Result<size_t> File::ReadAt(void* buf, size_t n, int64_t offset) {
  if (offset < 0) return ioErr("read", EINVAL);
  size_t done = 0;
  Error err;
  {
    std::shared_lock fl(fdMu_);
    if (!h_.valid()) return PathError("read", spec_.name, ErrClosed());
    auto* p = static_cast<char*>(buf);
    // Short reads are repeated until n bytes or a 0-byte read (the end); the loop also stops
    // before an offset that would overflow.
    while (done < n) {
      const int64_t at = end(offset, done);
      if (at < 0) break;
      auto r = h_.ReadAt(p + done, n - done, at);
      if (!r.ok()) {
        err = ioErr("read", r.error());
        break;
      }
      if (*r == 0) break;
      done += *r;
    }
  }
  countRead(static_cast<int64_t>(done));
  if (!err.ok()) return err;
  return done;
}

// It repeats short writes; a write that takes 0 bytes becomes EIO so the loop cannot spin.
Result<size_t> File::writeAll(const void* buf, size_t n, int64_t offset, size_t* done) {
  const auto* p = static_cast<const char*>(buf);
  *done = 0;
  while (*done < n) {
    auto r = offset < 0 ? h_.Write(p + *done, n - *done)
                        : h_.WriteAt(p + *done, n - *done, offset + static_cast<int64_t>(*done));
    if (!r.ok()) return ioErr("write", r.error());
    if (*r == 0) return ioErr("write", EIO);
    *done += *r;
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
    if (!h_.valid()) return PathError("write", spec_.name, ErrClosed());
    int64_t at = pos_;
    if (spec_.appending) {
      // The system puts appended bytes at the end; only the limit needs to
      // know where that is.
      at = -1;
      // Without a limit nothing needs the end, so at stays -1 and both checks below are skipped.
      if (spec_.maxSize > 0) {
        auto st = h_.Stat();
        if (!st.ok()) return ioErr("write", st.error());
        at = st->size;
      }
    }
    // Example with keep 100: a write at position 50 is denied, one at 100 is allowed; appending
    // never touches the kept bytes, so it is never denied.
    if (at >= 0) {
      if (Error e = fits(end(at, n)); !e.ok()) return e;
      // SECURITY: without Delete, bytes the file had before this open may
      // not be overwritten.
      if (!spec_.appending && n > 0 && at < spec_.keep) denied = true;
    }
    if (!denied) {
      // The system handle's own position is the handle's position.
      auto r = writeAll(buf, n, -1, &done);
      if (!r.ok()) err = r.error();
      // Only a known position is mirrored; after an unlimited append pos_ keeps its old value.
      if (at >= 0) pos_ = at + static_cast<int64_t>(done);
    }
  }
  if (denied) return deny("write");
  countWritten(static_cast<int64_t>(done));
  if (!err.ok()) return err;
  return done;
}

Result<size_t> File::WriteAt(const void* buf, size_t n, int64_t offset) {
  // The offset is ignored on an appending handle and the call goes through Write's checks.
  if (spec_.appending) return Write(buf, n);
  if (offset < 0) return ioErr("write", EINVAL);
  if (Error e = fits(end(offset, n)); !e.ok()) return e;
  // Any write starting below keep is refused, even if most of it lies beyond.
  if (n > 0 && offset < spec_.keep) return deny("write");
  size_t done = 0;
  Error err;
  {
    std::shared_lock fl(fdMu_);
    if (!h_.valid()) return PathError("write", spec_.name, ErrClosed());
    auto r = writeAll(buf, n, offset, &done);
    if (!r.ok()) err = r.error();
  }
  countWritten(static_cast<int64_t>(done));
  if (!err.ok()) return err;
  return done;
}

Result<int64_t> File::Seek(int64_t offset, platform::Whence whence) {
  std::lock_guard pl(posMu_);
  std::shared_lock fl(fdMu_);
  if (!h_.valid()) return PathError("seek", spec_.name, ErrClosed());
  auto r = h_.Seek(offset, whence);
  if (!r.ok()) return ioErr("seek", r.error());
  pos_ = *r;
  return pos_;
}

Error File::Truncate(int64_t size) {
  if (size < 0) return ioErr("truncate", EINVAL);
  if (Error e = fits(size); !e.ok()) return e;
  // With keep 100, truncating to 50 or to 0 is refused; growing, or truncating to exactly 100, is
  // allowed.
  if (size < spec_.keep) return deny("truncate");
  std::shared_lock fl(fdMu_);
  if (!h_.valid()) return PathError("truncate", spec_.name, ErrClosed());
  if (Error e = h_.Truncate(size); !e.ok()) return ioErr("truncate", e);
  return Error();
}

Result<FileInfo> File::Stat() {
  std::shared_lock fl(fdMu_);
  if (!h_.valid()) return PathError("stat", spec_.name, ErrClosed());
  auto st = h_.Stat();
  if (!st.ok()) return ioErr("stat", st.error());
  return FileInfo::FromStat(baseName(spec_.name), *st);
}

Result<platform::Listing> File::openListing() const {
  std::shared_lock fl(fdMu_);
  if (!h_.valid()) return ErrClosed();
  return platform::Listing::Open(h_);
}

void File::TransferError(Error err) {
  // An ok error is ignored so it never clears a reason already recorded.
  if (err.ok()) return;
  std::lock_guard lk(failedMu_);
  failed_ = std::move(err);
}

Error File::closeHandle() {
  // The exclusive lock waits until every call holding the shared lock has returned.
  std::unique_lock fl(fdMu_);
  if (!h_.valid()) return ioErr("close", EINVAL);
  if (Error e = h_.Close(); !e.ok()) return ioErr("close", e);
  return Error();
}

void File::discard() {
  std::lock_guard lk(closeMu_);
  if (closed_) return;
  closed_ = true;
  closeErr_ = closeHandle();
  if (spec_.meter && !spec_.dir) spec_.meter->FileClosed();
}

Error File::Close() {
  Error result;
  {
    std::lock_guard lk(closeMu_);
    if (closed_) return closeErr_;
    closed_ = true;
    closeErr_ = closeHandle();
    result = closeErr_;
  }
  // The meter is told outside closeMu_; a second Close returned earlier and never gets here.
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
  // Hitting the limit outranks any recorded failure, and its event always carries the limit's
  // message.
  if (tooLarge_.load()) {
    if (spec_.fresh && spec_.root != nullptr && !spec_.local.empty()) {
      // Only the file this open made: not whatever took its name since.
      (void)spec_.root->UnlinkIfSame(spec_.local, spec_.id);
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
