#include "logbuf/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "log/console.h"

namespace tb::logbuf {

namespace {

constexpr std::string_view kPrefix = "events-";
constexpr std::string_view kSuffix = ".jsonl";
// File numbers above this are not taken as log files, so that the next
// number can never overflow.
constexpr size_t kMaxNumberDigits = 18;

std::string Join(const std::string& dir, std::string_view name) {
  std::string p = dir;
  if (!p.empty() && p.back() != '/') p.push_back('/');
  p.append(name);
  return p;
}

SysTime MTime(const struct stat& st) {
  return SysTime(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

}  // namespace

std::string segmentName(uint64_t n) {
  std::string digits = std::to_string(n);
  if (digits.size() < 8) digits.insert(0, 8 - digits.size(), '0');
  return std::string(kPrefix) + digits + std::string(kSuffix);
}

Result<SegmentList> segments(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Error::FromErrno(errno, "open " + dir);
  SegmentList out;
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* de = ::readdir(d)) {
    std::string_view name(de->d_name);
    if (name.size() < kPrefix.size() + kSuffix.size() || !name.starts_with(kPrefix) || !name.ends_with(kSuffix)) {
      continue;
    }
    std::string_view mid = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
    size_t digits = 0;
    while (digits < mid.size() && mid[digits] >= '0' && mid[digits] <= '9') ++digits;
    if (digits == 0 || digits > kMaxNumberDigits) continue;
    const uint64_t n = std::stoull(std::string(mid.substr(0, digits)));
    out.highest = std::max(out.highest, n);
    names.emplace_back(name);
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return Error::FromErrno(err, "read " + dir);
  std::sort(names.begin(), names.end());
  out.paths.reserve(names.size());
  for (const auto& n : names) out.paths.push_back(Join(dir, n));
  return out;
}

Result<UniqueFd> openSegment(const std::string& path) {
  // Non-blocking, so that a FIFO under a log file's name cannot stall the
  // reader; anything but a regular file is refused.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return Error::FromErrno(errno, "open " + path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error::FromErrno(errno, "stat " + path);
  if (!S_ISREG(st.st_mode)) return Error::New(ErrorKind::kInvalidArgument, "open " + path + ": not a regular file");
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) (void)::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

Error readSegmentFd(int fd, const std::string& path, const std::function<Error(const Entry&)>& fn) {
  // A line buffer that starts small and grows to kMaxLine; [start, end) is
  // unread data, scan is where the search for the next line feed resumes.
  std::string buf(64 * 1024, '\0');
  size_t start = 0, end = 0, scan = 0;
  auto line = [&](std::string_view text) -> Error {
    auto e = ParseEntry(text);
    if (!e.ok() || e->Event.empty()) return Error();
    return fn(*e);
  };
  for (;;) {
    const void* nl = std::memchr(buf.data() + scan, '\n', end - scan);
    if (nl != nullptr) {
      const size_t at = static_cast<size_t>(static_cast<const char*>(nl) - buf.data());
      if (Error err = line(std::string_view(buf.data() + start, at - start)); !err.ok()) return err;
      start = scan = at + 1;
      continue;
    }
    scan = end;
    if (start > 0) {
      std::memmove(buf.data(), buf.data() + start, end - start);
      end -= start;
      scan -= start;
      start = 0;
    }
    if (end == buf.size()) {
      if (buf.size() >= kMaxLine) return Error::New(ErrorKind::kTooLarge, "read " + path + ": token too long");
      buf.resize(std::min(buf.size() * 2, kMaxLine));
    }
    const ssize_t n = ::read(fd, buf.data() + end, buf.size() - end);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno(errno, "read " + path);
    }
    if (n == 0) break;
    end += static_cast<size_t>(n);
  }
  if (end > start) return line(std::string_view(buf.data() + start, end - start));
  return Error();
}

Error readSegment(const std::string& path, const std::function<Error(const Entry&)>& fn) {
  auto fd = openSegment(path);
  if (!fd.ok()) return fd.error();
  return readSegmentFd(fd->get(), path, fn);
}

Error makeDirs(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return Error::New(ErrorKind::kNotDirectory, "mkdir " + dir + ": not a directory");
    return Error();
  }
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i != dir.size() && dir[i] != '/') continue;
    const std::string prefix = dir.substr(0, i);
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return Error::FromErrno(errno, "mkdir " + prefix);
  }
  if (::stat(dir.c_str(), &st) != 0) return Error::FromErrno(errno, "mkdir " + dir);
  if (!S_ISDIR(st.st_mode)) return Error::New(ErrorKind::kNotDirectory, "mkdir " + dir + ": not a directory");
  return Error();
}

store::store(logbuf::Keep keep, uint64_t seq, Options options)
    : keep_(std::move(keep)), options_(std::move(options)), seq_(seq) {}

std::string store::path(uint64_t n) const { return Join(keep_.Dir, segmentName(n)); }

void store::setLimits(std::chrono::nanoseconds max_age, int64_t max_bytes) {
  keep_.MaxAge = max_age;
  keep_.MaxBytes = max_bytes;
}

Error store::openNext(SysTime t) {
  const std::string p = path(seq_ + 1);
  UniqueFd fd(::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.valid()) return Error::FromErrno(errno, "open " + p);
  file_ = std::move(fd);
  ++seq_;
  size_ = 0;
  started_ = t;
  return Error();
}

Error store::rotate(SysTime t) {
  if (Error err = openNext(t); !err.ok()) return err;
  prune(t);
  return Error();
}

void store::append(const Entry& e) {
  const SysTime t = options_.clock();
  // The size counts the lines still waiting, so that rotation falls on the
  // same line as when every line is written at once.
  const int64_t size = size_ + static_cast<int64_t>(pending_.size());
  if (!file_.valid() || size >= kRotateBytes || t - started_ >= kRotateAge) {
    flush();
    if (Error err = rotate(t); !err.ok()) {
      fail(err, t);
      return;
    }
  } else if (t - last_prune_ >= kPruneEvery) {
    prune(t);
  }
  AppendJson(&pending_, e);
  pending_.push_back('\n');
  if (pending_.size() >= kFlushBytes) flush();
}

void store::flush() {
  if (pending_.empty()) return;
  Error err;
  std::string_view rest = pending_;
  while (!rest.empty()) {
    const ssize_t n = ::write(file_.get(), rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = Error::FromErrno(errno, "write " + path(seq_));
      break;
    }
    size_ += n;
    rest.remove_prefix(static_cast<size_t>(n));
  }
  pending_.clear();
  if (pending_.capacity() > kFlushBytes) std::string().swap(pending_);
  if (!err.ok()) fail(err, options_.clock());
}

void store::write(const Entry& e) {
  append(e);
  flush();
}

void store::fail(const Error& err, SysTime t) {
  if (last_err_ && t - *last_err_ < kReportEvery) return;
  last_err_ = t;
  options_.error_output("tarnbay: the activity log could not be written: " + err.message() + "\n");
}

void store::prune(SysTime t) {
  last_prune_ = t;
  auto list = segments(keep_.Dir);
  if (!list.ok()) return;
  const std::string current = path(seq_);
  struct Noted {
    const std::string* path;
    int64_t size;
  };
  std::vector<Noted> noted;
  int64_t total = 0;
  for (const auto& p : list->paths) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) continue;
    if (p != current) {
      const bool old = keep_.MaxAge.count() > 0 && t - MTime(st) > keep_.MaxAge;
      if (st.st_size == 0 || old) {
        ::unlink(p.c_str());
        continue;
      }
    }
    noted.push_back({&p, static_cast<int64_t>(st.st_size)});
    total += st.st_size;
  }
  for (const auto& n : noted) {
    if (keep_.MaxBytes == 0 || total <= keep_.MaxBytes) break;
    if (*n.path == current) break;
    ::unlink(n.path->c_str());
    total -= n.size;
  }
}

Error store::close() {
  if (!file_.valid()) return Error();
  flush();
  const int fd = file_.release();
  if (::close(fd) != 0) return Error::FromErrno(errno, "close " + path(seq_));
  return Error();
}

}  // namespace tb::logbuf
