// Buffer: the activity log. Every record of the program's logger (INFO and
// above) becomes a numbered Entry here; the newest `capacity` entries are
// kept in memory for the administration page, one listener (the manager) is
// told of each new entry, and, when saving is on (Keep), every entry is also
// appended to rotated log files on disk from which the next run reloads.
//
// Output. As made, the buffer writes the log file, and its handler the
// console line, on the thread that logs. After StartWriter one background
// thread writes both, in the order of the entry numbers, so that a slow
// disk or a standard output nobody reads never stalls a thread that logs.
// Its queue is bounded; records that do not fit are dropped from the file
// and the console (never from memory or the listener), counted (Dropped),
// and reported by a "log_not_saved" event (WARN, "count", "error") once the
// writer has caught up, at most once a minute. Close writes what is queued,
// waiting a few seconds at most.
//
// Ownership: the program makes one Buffer at start (New) and builds its
// logger on Handler(console handler); the buffer lives as long as the
// process and is closed (Close) at the end.
//
// Thread-safety: all methods are thread-safe. One lock serialises numbering,
// appending, handing the entry to the file (and the console line to the
// writer), cutting back and calling the listener, so entry numbers, the
// order in memory and the order of lines in the file and on the console are
// the same. The listener and the Recent filter run under that lock: they
// must return quickly and must never log (that would wait for the lock
// forever).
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

namespace tb::log {
class LineHandler;
}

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
class writer;
class handler;

// How long Close waits for the writer to write what is queued.
inline constexpr std::chrono::seconds kCloseGrace{3};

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
  // Writes what is queued, closes the current log file and stops the
  // writer thread, if any; entries then live in memory only until the next
  // Keep, and output is written on the thread that logs. Gives the error of
  // closing, or a kTimeout error when the writer did not finish within
  // grace (it is then left behind, and console lines are dropped from then
  // on, since writing them could stall the caller the same way).
  Error Close(std::chrono::nanoseconds grace = kCloseGrace);

  // Hands the writing of the log files and of console lines to a background
  // thread (see the top). Events it reports go through the newest handler
  // made by Handler.
  // REQUIRES: called once, before the logger built on Handler is used.
  void StartWriter();
  // Records dropped from the file and the console because the writer fell
  // behind, since StartWriter.
  uint64_t Dropped() const;
  // Waits until the writer thread sleeps with nothing queued, at most
  // limit; true when it does or there is no thread. Not during Close.
  bool TEST_WaitIdle(std::chrono::nanoseconds limit) const;

 private:
  friend class handler;

  // Numbers the entry, keeps it, hands it (and its console line, when line
  // is not null) to the output and tells the listener. Gives true when the
  // console line was taken care of; false when the caller must write it.
  bool add(Entry e, const std::string* line, const std::shared_ptr<log::LineHandler>& sink);
  // Whether add takes console lines (a hint).
  bool takesLines() const;
  // Logs the "log_not_saved" report of n dropped records.
  void reportDropped(uint64_t n);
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
  std::string dir_;                         // guarded by mu_; folder of the files, empty: memory only
  uint64_t saved_ = 0;                      // guarded by mu_; newest entry handed to the file
  std::function<void(const Entry&)> notify_;  // guarded by mu_
  std::weak_ptr<handler> reporter_;         // guarded by mu_; the newest handler
  std::unique_ptr<writer> writer_;          // guarded by mu_ (see writer.h); never null
};

}  // namespace tb::logbuf

#endif  // TB_LOGBUF_BUFFER_H_
