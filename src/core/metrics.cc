/*
 * Turns activity-log entries into tally's atomic counters and copies them into a Metrics snapshot.
 * count classifies each entry by level and event, maps labels through the fixed sets, and drops
 * entries whose protocol or login method is unknown. fill reads each counter on its own, so a
 * snapshot taken while counting goes on may mix counts from before and after one entry.
 */
#include "core/metrics.h"

#include <cctype>
#include <string>

#include "core/stats.h"

namespace tb::core {

namespace {

// Relaxed ordering is enough because each counter stands alone and only its own total is read.
void bump(std::atomic<uint64_t>& c, uint64_t n = 1) { c.fetch_add(n, std::memory_order_relaxed); }
uint64_t read(const std::atomic<uint64_t>& c) { return c.load(std::memory_order_relaxed); }

std::string lower(std::string_view s) {
  std::string out(s);
  // Each char is cast to unsigned char before tolower, since a negative value there is undefined.
  // For example, "WARN" becomes "warn" and matches kLogLevels.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

void tally::count(const logbuf::Entry& e) {
  // The level is counted before the event filter, so every entry with a known level counts, even
  // one whose event is ignored.
  if (int l = labelIndex(kLogLevels, lower(e.Level)); l >= 0) bump(levels_[l]);
  const std::string& ev = e.Event;
  const bool login = ev == "login" || ev == "login_failed";
  const bool up = ev == "upload" || ev == "upload_failed";
  const bool down = ev == "download" || ev == "download_failed";
  if (ev != "connect" && !login && !up && !down) return;
  const int p = labelIndex(kMetricProtocols, attrString(e.Attrs, "proto"));
  if (p < 0) return;
  if (ev == "connect") {
    bump(connections_[p]);
  } else if (login) {
    // Password logins carry no method.
    const std::string method = attrString(e.Attrs, "method");
    // An empty method counts as index 0, "password". A method outside kLoginMethods gives -1, and
    // that login is not counted at all.
    const int m = method.empty() ? 0 : labelIndex(kLoginMethods, method);
    if (m < 0) return;
    bump(logins_[p][ev == "login" ? 0 : 1][m]);
  } else {
    const int d = up ? 0 : 1;
    const bool ok = ev == "upload" || ev == "download";
    bump(transfers_[p][d][ok ? 0 : 1]);
    const int64_t n = attrInt(e.Attrs, "bytes");
    // A missing or non-positive byte count adds nothing; attrInt gives 0 for a missing key.
    if (n > 0) bump(bytes_[p][d], static_cast<uint64_t>(n));
  }
}

void tally::fill(Metrics* m) const {
  for (size_t p = 0; p < kProtos; ++p) {
    m->Connections[p] = read(connections_[p]);
    for (size_t i = 0; i < 2; ++i) {
      m->Bytes[p][i] = read(bytes_[p][i]);
      for (size_t j = 0; j < 2; ++j) {
        m->Logins[p][i][j] = read(logins_[p][i][j]);
        m->Transfers[p][i][j] = read(transfers_[p][i][j]);
      }
    }
  }
  for (size_t l = 0; l < levels_.size(); ++l) m->LogEvents[l] = read(levels_[l]);
}

}  // namespace tb::core
