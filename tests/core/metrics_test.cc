// Tests of the metrics counters fed by activity-log entries: what each
// event counts, and that text outside the fixed label sets adds nothing.
#include "core/metrics.h"

#include <gtest/gtest.h>

#include <vector>

namespace tb::core {
namespace {

logbuf::Entry entry(std::string level, std::string event, std::vector<log::Attr> attrs) {
  logbuf::Entry e;
  e.Level = std::move(level);
  e.Event = std::move(event);
  e.Attrs = logbuf::Attrs::FromLogged(std::move(attrs));
  return e;
}

TEST(MetricsTally, CountsEventsUnderFixedLabels) {
  tally t;
  const std::vector<logbuf::Entry> entries = {
      entry("INFO", "connect", {log::Str("proto", "ftp"), log::Str("remote", "192.0.2.1:5000")}),
      entry("INFO", "connect", {log::Str("proto", "sftp")}),
      entry("INFO", "login", {log::Str("proto", "ftp"), log::Str("user", "alice")}),
      entry("INFO", "login", {log::Str("proto", "sftp"), log::Str("method", "publickey")}),
      entry("WARN", "login_failed", {log::Str("proto", "sftp"), log::Str("method", "password")}),
      entry("WARN", "login_failed", {log::Str("proto", "ftps")}),
      entry("INFO", "upload", {log::Str("proto", "ftp"), log::Int("bytes", 1000)}),
      entry("INFO", "upload", {log::Str("proto", "ftp"), log::Uint("bytes", 24)}),
      entry("WARN", "upload_failed", {log::Str("proto", "ftp"), log::Int("bytes", 500)}),
      entry("INFO", "download", {log::Str("proto", "ftps"), log::Int("bytes", 7)}),
      entry("WARN", "download_failed", {log::Str("proto", "sftp")}),
      entry("ERROR", "server_failed", {log::Str("proto", "ftp")}),
      entry("DEBUG", "command", {}),
      // Text a client controls must never become a series: an unknown
      // protocol, an unknown method, a negative byte count.
      entry("INFO", "connect", {log::Str("proto", "gopher")}),
      entry("INFO", "login", {log::Str("proto", "ftp"), log::Str("method", "x\"}\n")}),
      entry("INFO", "upload", {log::Str("proto", "sftp"), log::Int("bytes", -5)}),
      entry("NOTICE", "connect", {}),
  };
  for (const auto& e : entries) t.count(e);
  Metrics m;
  t.fill(&m);
  EXPECT_EQ(m.Connections, (std::array<uint64_t, 3>{1, 0, 1}));
  EXPECT_EQ(m.Logins[0][0][0], 1u);  // ftp success password
  EXPECT_EQ(m.Logins[2][0][1], 1u);  // sftp success publickey
  EXPECT_EQ(m.Logins[2][1][0], 1u);  // sftp failure password
  EXPECT_EQ(m.Logins[1][1][0], 1u);  // ftps failure password
  uint64_t logins = 0;
  for (const auto& p : m.Logins)
    for (const auto& r : p)
      for (uint64_t v : r) logins += v;
  EXPECT_EQ(logins, 4u);
  EXPECT_EQ(m.Transfers[0][0][0], 2u);
  EXPECT_EQ(m.Transfers[0][0][1], 1u);
  EXPECT_EQ(m.Transfers[1][1][0], 1u);
  EXPECT_EQ(m.Transfers[2][1][1], 1u);
  EXPECT_EQ(m.Transfers[2][0][0], 1u);
  EXPECT_EQ(m.Bytes[0][0], 1524u);  // failed uploads' bytes moved too
  EXPECT_EQ(m.Bytes[1][1], 7u);
  EXPECT_EQ(m.Bytes[2][0], 0u);
  // debug, info, warn, error; NOTICE is no level of ours.
  EXPECT_EQ(m.LogEvents, (std::array<uint64_t, 4>{1, 10, 4, 1}));
}

}  // namespace
}  // namespace tb::core
