// Buffer: the activity log. Every record of the program's logger (INFO and
// above) becomes a numbered Entry here; the newest `capacity` entries are
// kept in memory for the administration page, one listener (the manager) is
// told of each new entry, and, when saving is on (Keep), every entry is also
// appended to rotated log files on disk from which the next run reloads.
//
// Ownership: the program makes one Buffer at start (New) and builds its
// logger on Handler(console handler); the buffer lives as long as the
// process and is closed (Close) at the end.
//
// Thread-safety: all methods are thread-safe. One lock serialises numbering,
// appending, writing the log file, cutting back and calling the listener, so
// entry numbers, the order in memory and the order of lines in the file are
// the same. The listener and the Recent filter run under that lock: they must
// return quickly and must never log (that would wait for the lock forever).
#ifndef TB_LOGBUF_BUFFER_H_
#define TB_LOGBUF_BUFFER_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"
#include "log/log.h"
#include "logbuf/entry.h"

namespace tb::logbuf {

// The settings of the log files.
struct Keep {
  std::string Dir;                        // folder of the files; empty: memory only
  std::chrono::nanoseconds MaxAge{0};     // longest life after a file's last change; <= 0: no limit
  int64_t MaxBytes = 0;                   // largest total size of the files; 0: no limit
};

// Hooks for the time-dependent rules of the log files; the defaults are the
// system clock and standard error.
struct Options {
  // The current time, for rotation, pruning and the once-a-minute report.
  std::function<SysTime()> clock;
  // Receives each line reporting a failed write (with its line feed).
  std::function<void(std::string_view)> error_output;
};

class store;

class Buffer : public std::enable_shared_from_this<Buffer> {
  struct Private {
    explicit Private() = default;
  };

 public:
  // A buffer with no entries, no files and no listener. A capacity of 0 or
  // less is taken as 1.
  static std::shared_ptr<Buffer> New(int capacity, Options options = {});
  // For New only (Private cannot be named elsewhere).
  Buffer(Private, int capacity, Options options);
  ~Buffer();
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  // A handler that adds an entry for every record it is given and then
  // passes the record, unchanged, to next. Enabled is next's. The handler
  // keeps the buffer alive.
  // REQUIRES: next is not null.
  std::shared_ptr<log::Handler> Handler(std::shared_ptr<log::Handler> next);

  // Sets how many of the newest entries the buffer answers for (0 or less
  // is 1); entries beyond that are dropped at once.
  void SetCapacity(int n);
  // Makes fn the single listener of new entries (none when empty), replacing
  // any earlier one. fn runs under the buffer's lock: it must not log.
  void Notify(std::function<void(const Entry&)> fn);

  // The entries numbered above id among the newest `capacity`, oldest first;
  // when more than limit qualify, the newest limit of them. Logarithmic in
  // the number held, plus the copy.
  std::vector<Entry> After(uint64_t id, int limit) const;
  // Up to n of the newest `capacity` entries for which filter is true,
  // newest first. filter runs under the buffer's lock: it must not log.
  std::vector<Entry> Recent(int n, const std::function<bool(const Entry&)>& filter) const;
  // Walks the whole saved log oldest first: with files on, every entry still
  // in the files (read outside the lock, streamed, a file removed meanwhile
  // skipped); otherwise every entry in memory. Returns fn's first error, an
  // error reading a file, or ok.
  Error Each(const std::function<Error(const Entry&)>& fn) const;

  // Turns the log files on (a folder), off (an empty folder) or changes their
  // limits (the same folder). A new folder always begins a new file, first
  // loading the newest saved entries when the buffer has never numbered one,
  // and writing the entries logged while saving was off. Gives the error of
  // creating or listing the folder or opening the file; the buffer then
  // keeps entries in memory only.
  Error Keep(const logbuf::Keep& keep);
  // Closes the current log file; entries then live in memory only until the
  // next Keep. Gives the error of closing.
  Error Close();

 private:
  friend class handler;

  // Numbers the entry, keeps it, writes it to the file and tells the
  // listener.
  void add(Entry e);
  // Fills the empty buffer from the newest files (paths ascending).
  // REQUIRES: mu_ held.
  void load(const std::vector<std::string>& paths);
  // REQUIRES: mu_ held.
  size_t viewStart() const;
  SysTime now() const;

  const Options options_;
  mutable std::mutex mu_;
  int capacity_;                            // guarded by mu_
  std::vector<Entry> entries_;              // guarded by mu_; ascending ID
  uint64_t last_id_ = 0;                    // guarded by mu_
  std::unique_ptr<store> store_;            // guarded by mu_; null: memory only
  uint64_t saved_ = 0;                      // guarded by mu_
  std::function<void(const Entry&)> notify_;  // guarded by mu_
};

}  // namespace tb::logbuf

#endif  // TB_LOGBUF_BUFFER_H_
