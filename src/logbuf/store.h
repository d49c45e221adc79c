// The file side of the activity log, used only inside logbuf: the names and
// listing of the log files ("segments"), reading one file, and the store,
// the writer of the current file with its rotation and pruning.
//
// Files are "events-" + a number of at least eight digits + ".jsonl" in one
// folder, one entry JSON per line, only ever appended to. The folder is
// made owner-only (0700), each file owner read/write (0600).
//
// Thread-safety: a store is not thread-safe; one thread at a time uses it
// (the Buffer under its lock, or the log writer's thread). segments,
// segmentName and readSegment are safe from any thread.
#ifndef TB_LOGBUF_STORE_H_
#define TB_LOGBUF_STORE_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"
#include "logbuf/buffer.h"
#include "logbuf/entry.h"
#include "platform/file.h"

namespace tb::logbuf {

// A file is rotated when it has this many bytes or is this old.
inline constexpr int64_t kRotateBytes = 1 << 20;
inline constexpr std::chrono::hours kRotateAge{24};
// While writing, old files are removed at most this often.
inline constexpr std::chrono::hours kPruneEvery{1};
// A failed write is reported at most this often.
inline constexpr std::chrono::seconds kReportEvery{60};
// Lines waiting in a store are written once they reach this many bytes.
inline constexpr size_t kFlushBytes = 256 * 1024;
// The longest line read back, its line feed included.
inline constexpr size_t kMaxLine = 1 << 20;

// "events-00000001.jsonl".
std::string segmentName(uint64_t n);

struct SegmentList {
  std::vector<std::string> paths;  // full paths, ascending as text
  uint64_t highest = 0;            // highest file number found, 0 when none
};
// The log files of a folder: names beginning "events-", ending ".jsonl",
// with a decimal number first in between.
Result<SegmentList> segments(const std::string& dir);

// Opens a log file for reading; anything but a regular file is refused.
Result<platform::File> openSegment(const std::string& path);
// Where the lines of a log file come from: fills buf with up to n bytes,
// 0 at the end.
using SegmentSource = std::function<Result<size_t>(char* buf, size_t n)>;
// Reads the lines of a log file: a line that does not decode, or whose
// event is missing or empty, is skipped; fn is called for every other one
// and its first error ends the reading and is returned. A line longer than
// kMaxLine ends the reading with a kTooLarge error ("token too long").
Error readSegmentFrom(const SegmentSource& read, const std::string& path,
                      const std::function<Error(const Entry&)>& fn);
// readSegmentFrom an open log file.
Error readSegmentFile(platform::File& f, const std::string& path, const std::function<Error(const Entry&)>& fn);
// openSegment and readSegmentFile.
Error readSegment(const std::string& path, const std::function<Error(const Entry&)>& fn);

// Creates the folder and its missing parents with owner-only access.
Error makeDirs(const std::string& dir);

class store {
 public:
  // seq is the highest file number in the folder; the store's first file is
  // seq + 1 (openNext or rotate).
  store(logbuf::Keep keep, uint64_t seq, Options options);

  const logbuf::Keep& keep() const { return keep_; }
  // Takes new limits (the folder stays).
  void setLimits(std::chrono::nanoseconds max_age, int64_t max_bytes);

  // Opens the next file; on failure the current one stays.
  Error openNext(SysTime t);
  // openNext, then prune.
  Error rotate(SysTime t);
  // Adds the entry's line to the lines waiting for flush, rotating first
  // (after flushing what waits) or pruning when due. Never fails the
  // caller: failures are printed on the error output at most once a minute.
  void append(const Entry& e);
  // Writes the waiting lines to the current file in one write call where
  // the file allows. Failures as for append.
  void flush();
  // append and flush.
  void write(const Entry& e);
  // Removes empty files, files older than MaxAge, and the oldest files while
  // the total exceeds MaxBytes; never the current file.
  void prune(SysTime t);
  // Flushes and closes the current file.
  Error close();

  uint64_t seq() const { return seq_; }

 private:
  std::string path(uint64_t n) const;
  // Prints err on the error output unless the last report was less than
  // kReportEvery before t.
  void fail(const Error& err, SysTime t);

  logbuf::Keep keep_;
  const Options options_;
  platform::File file_;
  uint64_t seq_;
  int64_t size_ = 0;  // bytes written to the current file, not counting pending_
  SysTime started_{};
  SysTime last_prune_{};
  std::optional<SysTime> last_err_;
  std::string pending_;  // lines appended but not yet written, kept between writes
};

}  // namespace tb::logbuf

#endif  // TB_LOGBUF_STORE_H_
