// The figures the metrics page shows: counters fed every new activity-log
// entry (connections, logins, transfers and bytes by protocol, entries by
// level) and a snapshot that adds what is read when asked (open sessions,
// active bans, refusals, webhook and command deliveries).
//
// Labels come from fixed sets only: an entry whose protocol, level or
// method is not one of the known ones is not counted under it, so that no
// client's text can add a series.
//
// tally is owned by the manager and shared with its log listener; it is
// never reset, so a configuration save or a restart of the servers keeps
// every count. Thread-safety: all of its methods may be called from any
// thread; the counts are atomic and no lock is taken.
#ifndef TB_CORE_METRICS_H_
#define TB_CORE_METRICS_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <string_view>

#include "base/refusals.h"
#include "hooks/deliveries.h"
#include "logbuf/entry.h"

namespace tb::core {

inline constexpr std::array<std::string_view, 3> kMetricProtocols = {"ftp", "ftps", "sftp"};
inline constexpr std::array<std::string_view, 2> kLoginResults = {"success", "failure"};
inline constexpr std::array<std::string_view, 2> kLoginMethods = {"password", "publickey"};
inline constexpr std::array<std::string_view, 2> kDirections = {"upload", "download"};
inline constexpr std::array<std::string_view, 2> kTransferResults = {"success", "failure"};
inline constexpr std::array<std::string_view, 4> kLogLevels = {"debug", "info", "warn", "error"};

constexpr size_t kProtos = kMetricProtocols.size();

// The index of a name in one of the sets above, or -1.
template <size_t N>
int labelIndex(const std::array<std::string_view, N>& set, std::string_view name) {
  for (size_t i = 0; i < N; ++i) {
    if (set[i] == name) return static_cast<int>(i);
  }
  return -1;
}

struct Metrics {
  // Indexed like the label sets above.
  std::array<int64_t, kProtos> SessionsOpen{};
  std::array<uint64_t, kProtos> Connections{};
  std::array<std::array<std::array<uint64_t, 2>, 2>, kProtos> Logins{};     // [proto][result][method]
  std::array<std::array<std::array<uint64_t, 2>, 2>, kProtos> Transfers{};  // [proto][direction][result]
  std::array<std::array<uint64_t, 2>, kProtos> Bytes{};                     // [proto][direction]
  std::array<uint64_t, kLogLevels.size()> LogEvents{};
  std::array<uint64_t, kRefusalKinds> Refusals{};
  int64_t BansActive = 0;
  int64_t ServersRunning = 0;
  hooks::Deliveries Webhooks;
  hooks::Deliveries Commands;
};

class tally {
 public:
  // Counts one entry: its level, and "connect", "login", "login_failed",
  // "upload", "download", "upload_failed" and "download_failed" by the
  // entry's protocol. Bytes count for failed transfers too: they moved.
  void count(const logbuf::Entry& e);
  // Copies the counted figures into m; leaves the others alone.
  void fill(Metrics* m) const;

 private:
  using counter = std::atomic<uint64_t>;
  std::array<counter, kProtos> connections_{};
  std::array<std::array<std::array<counter, 2>, 2>, kProtos> logins_{};
  std::array<std::array<std::array<counter, 2>, 2>, kProtos> transfers_{};
  std::array<std::array<counter, 2>, kProtos> bytes_{};
  std::array<counter, kLogLevels.size()> levels_{};
};

}  // namespace tb::core

#endif  // TB_CORE_METRICS_H_
