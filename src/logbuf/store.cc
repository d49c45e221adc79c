/*
 * Names, lists and reads the numbered log files of one folder, and writes the current one.
 * segments finds the files by name and reports their highest number, which a store takes as seq so
 * that its first openNext creates the next number. readSegmentFrom splits any byte source into
 * lines for ParseEntry, using a buffer that grows up to kMaxLine. A store collects lines in
 * pending_ and writes them in flushes. Before a line is added it rotates to a new file by size or
 * age, and it prunes old, empty and excess files while keeping the current one.
 */
#include "logbuf/store.h"

#include <algorithm>
#include <cstring>

#include "log/console.h"

namespace tb::logbuf {

namespace {

constexpr std::string_view kPrefix = "events-";
constexpr std::string_view kSuffix = ".jsonl";
// File numbers above this are not taken as log files, so that the next
// number can never overflow.
constexpr size_t kMaxNumberDigits = 18;

// Adds a slash only when dir is non-empty and lacks one, so "" and "logs/" both join without a
// doubled separator.
std::string Join(const std::string& dir, std::string_view name) {
  std::string p = dir;
  if (!p.empty() && p.back() != '/') p.push_back('/');
  p.append(name);
  return p;
}

}  // namespace

std::string segmentName(uint64_t n) {
  std::string digits = std::to_string(n);
  // Pads to eight digits: 7 gives "events-00000007.jsonl", while 123456789 keeps all nine digits.
  if (digits.size() < 8) digits.insert(0, 8 - digits.size(), '0');
  return std::string(kPrefix) + digits + std::string(kSuffix);
}

Result<SegmentList> segments(const std::string& dir) {
  auto all = platform::ListNames(dir);
  if (!all.ok()) return all.error();
  SegmentList out;
  std::vector<std::string> names;
  for (const std::string& entry : *all) {
    std::string_view name(entry);
    if (name.size() < kPrefix.size() + kSuffix.size() || !name.starts_with(kPrefix) || !name.ends_with(kSuffix)) {
      continue;
    }
    // Only the leading digits count and anything may follow them, so "events-00000003-x.jsonl" is
    // listed with number 3.
    std::string_view mid = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
    size_t digits = 0;
    while (digits < mid.size() && mid[digits] >= '0' && mid[digits] <= '9') ++digits;
    // With at most 18 digits the value stays far below the uint64 limit, so stoull cannot fail on
    // range.
    if (digits == 0 || digits > kMaxNumberDigits) continue;
    const uint64_t n = std::stoull(std::string(mid.substr(0, digits)));
    out.highest = std::max(out.highest, n);
    names.emplace_back(name);
  }
  // Sorted as text, which with eight-digit padding matches numeric order up to 99999999.
  std::sort(names.begin(), names.end());
  out.paths.reserve(names.size());
  for (const auto& n : names) out.paths.push_back(Join(dir, n));
  return out;
}

Result<platform::File> openSegment(const std::string& path) { return platform::File::OpenRead(path); }

Error readSegmentFile(platform::File& f, const std::string& path, const std::function<Error(const Entry&)>& fn) {
  return readSegmentFrom([&f](char* buf, size_t n) { return f.Read(buf, n); }, path, fn);
}

Error readSegmentFrom(const SegmentSource& read, const std::string& path,
                      const std::function<Error(const Entry&)>& fn) {
  // A line buffer that starts small and grows to kMaxLine; [start, end) is
  // unread data, scan is where the search for the next line feed resumes.
  std::string buf(64 * 1024, '\0');
  size_t start = 0, end = 0, scan = 0;
  auto line = [&](std::string_view text) -> Error {
    auto e = ParseEntry(text);
    // Lines that do not decode, or that have no event, are skipped by returning success, so one
    // bad line never ends the reading.
    if (!e.ok() || e->Event.empty()) return Error();
    return fn(*e);
  };
  for (;;) {
    // The search starts at scan, so bytes already found to hold no line feed are not searched
    // again after the next read.
    const void* nl = std::memchr(buf.data() + scan, '\n', end - scan);
    if (nl != nullptr) {
      const size_t at = static_cast<size_t>(static_cast<const char*>(nl) - buf.data());
      if (Error err = line(std::string_view(buf.data() + start, at - start)); !err.ok()) return err;
      start = scan = at + 1;
      continue;
    }
    scan = end;
    // Moves the unfinished line to the front to make room before reading more.
    if (start > 0) {
      std::memmove(buf.data(), buf.data() + start, end - start);
      end -= start;
      scan -= start;
      start = 0;
    }
    // The buffer holds one unfinished line and is full: it doubles from 64 KiB to 1 MiB in four
    // steps, and reading fails once a line fills kMaxLine.
    if (end == buf.size()) {
      if (buf.size() >= kMaxLine) return Error::New(ErrorKind::kTooLarge, "read " + path + ": token too long");
      buf.resize(std::min(buf.size() * 2, kMaxLine));
    }
    auto n = read(buf.data() + end, buf.size() - end);
    if (!n.ok()) return n.error();
    // A read of 0 bytes marks the end of the source.
    if (*n == 0) break;
    end += *n;
  }
  // A last line without a line feed is still passed on.
  if (end > start) return line(std::string_view(buf.data() + start, end - start));
  return Error();
}

Error readSegment(const std::string& path, const std::function<Error(const Entry&)>& fn) {
  auto f = openSegment(path);
  if (!f.ok()) return f.error();
  return readSegmentFile(*f, path, fn);
}

Error makeDirs(const std::string& dir) { return platform::MakeDirs(dir, 0700); }

store::store(logbuf::Keep keep, uint64_t seq, Options options)
    : keep_(std::move(keep)), options_(std::move(options)), seq_(seq) {}

std::string store::path(uint64_t n) const { return Join(keep_.Dir, segmentName(n)); }

void store::setLimits(std::chrono::nanoseconds max_age, int64_t max_bytes) {
  keep_.MaxAge = max_age;
  keep_.MaxBytes = max_bytes;
}

Error store::openNext(SysTime t) {
  // The file is opened before any state changes, so on failure file_, seq_ and size_ stay as they
  // were.
  const std::string p = path(seq_ + 1);
  auto f = platform::File::OpenAppend(p, 0600);
  if (!f.ok()) return f.error();
  file_ = std::move(*f);
  ++seq_;
  size_ = 0;
  started_ = t;
  return Error();
}

Error store::rotate(SysTime t) {
  if (Error err = openNext(t); !err.ok()) return err;
  // Pruning after the open means path(seq_) names the new file, so the file just left may now be
  // removed like any other.
  prune(t);
  return Error();
}

void store::append(const Entry& e) {
  const SysTime t = options_.clock();
  // The size counts the lines still waiting, so that rotation falls on the
  // same line as when every line is written at once.
  const int64_t size = size_ + static_cast<int64_t>(pending_.size());
  // The waiting lines count toward the size. For example, 1,000,000 bytes written plus 48,576
  // waiting reaches kRotateBytes, so this line starts the next file. With no file open the store
  // rotates at once.
  if (!file_.valid() || size >= kRotateBytes || t - started_ >= kRotateAge) {
    // The waiting lines are written before rotating so they land in the file they were counted
    // against.
    flush();
    if (Error err = rotate(t); !err.ok()) {
      // When rotation fails this entry is not queued; the error goes through fail.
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
  Error err = file_.WriteAll(pending_);
  // size_ grows only when the write succeeds, but the waiting lines are discarded either way so
  // they cannot pile up behind a failing file.
  if (err.ok()) size_ += static_cast<int64_t>(pending_.size());
  pending_.clear();
  // Returns the memory when a large batch has left the buffer's capacity above kFlushBytes.
  if (pending_.capacity() > kFlushBytes) std::string().swap(pending_);
  if (!err.ok()) fail(err, options_.clock());
}

void store::write(const Entry& e) {
  append(e);
  flush();
}

void store::fail(const Error& err, SysTime t) {
  // The first error always prints because last_err_ starts empty.
  if (last_err_ && t - *last_err_ < kReportEvery) return;
  last_err_ = t;
  options_.error_output("tarnbay: the activity log could not be written: " + err.message() + "\n");
}

void store::prune(SysTime t) {
  // Set before the listing, so a failed listing waits a full kPruneEvery before append prunes
  // again.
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
    auto st = platform::StatPath(p);
    // A file that cannot be stat'ed is neither removed nor counted in the total.
    if (!st.ok()) continue;
    if (p != current) {
      // A MaxAge of zero or less turns off the age limit. A file of size 0 is removed whatever its
      // age.
      const bool old = keep_.MaxAge.count() > 0 && t - st->modified > keep_.MaxAge;
      if (st->size == 0 || old) {
        (void)platform::RemoveFile(p);
        continue;
      }
    }
    noted.push_back({&p, st->size});
    total += st->size;
  }
  // Removes from the oldest, since the list is sorted, until the total fits; a MaxBytes of 0 means
  // no size limit. With a 3 MiB limit, three 1 MiB files and a current 0.5 MiB file, only the
  // first is removed, leaving 2.5 MiB.
  for (const auto& n : noted) {
    if (keep_.MaxBytes == 0 || total <= keep_.MaxBytes) break;
    // Stops at the current file, which stays even when it alone exceeds the limit.
    if (*n.path == current) break;
    (void)platform::RemoveFile(*n.path);
    total -= n.size;
  }
}

Error store::close() {
  // Errors from the final flush go through fail; only the result of Close is returned.
  if (!file_.valid()) return Error();
  flush();
  return file_.Close();
}

}  // namespace tb::logbuf
