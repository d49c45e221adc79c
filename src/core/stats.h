// Transfer statistics and recent file events, both derived from the
// activity log: the counters are fed every new entry by the manager's log
// listener, and the recent file events are read back from the log buffer.
//
// counters is owned by the manager and shared with its log listener; its
// own lock (mu_) is taken only for one update or copy, never together with
// the manager's lock, so counting may run under the activity log's lock.
#ifndef TB_CORE_STATS_H_
#define TB_CORE_STATS_H_

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/timefmt.h"
#include "logbuf/entry.h"

namespace tb::core {

// JSON keys: since (left out when absent), uploads, downloads, bytes_up,
// bytes_down, failures.
struct Stats {
  std::optional<Timestamp> Since;  // set only while the servers run
  int64_t Uploads = 0;
  int64_t Downloads = 0;
  int64_t BytesUp = 0;
  int64_t BytesDown = 0;
  int64_t Failures = 0;
};

// One recent file event. JSON keys: time, event, protocol, user, path,
// target, bytes (protocol, user, target left out when empty, bytes when 0).
struct FileEvent {
  Timestamp Time;
  std::string Event;
  std::string Protocol;
  std::string User;
  std::string Path;
  std::string Target;
  int64_t Bytes = 0;
};

// The most recent file events the dashboard shows.
constexpr int kRecentFiles = 30;

// Whether the event is one of the file events ("upload", "download",
// "delete", "rename", "mkdir").
bool isFileEvent(std::string_view event);
FileEvent fileEventOf(const logbuf::Entry& e);

// An attribute as an integer: integers unchanged (unsigned ones as their
// 64-bit pattern), floating-point numbers cut toward zero (0 when out of
// range), numbers read back from a file likewise; any other kind or a
// missing key gives 0.
int64_t attrInt(const logbuf::Attrs& attrs, std::string_view key);
// An attribute's text; any other kind or a missing key gives "".
std::string attrString(const logbuf::Attrs& attrs, std::string_view key);

class counters {
 public:
  // Counts one entry: "upload", "download", "upload_failed",
  // "download_failed"; anything else is ignored.
  void count(const logbuf::Entry& e);
  void reset();
  // A copy; Since is never set here.
  Stats get() const;

 private:
  mutable std::mutex mu_;
  Stats st_;  // guarded by mu_
};

}  // namespace tb::core

#endif  // TB_CORE_STATS_H_
