// Tests of GET /metrics: who may read it, the exposition text of known
// figures, and the text checked by promtool when it is installed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "admin/fixture.h"
#include "admin/metrics.h"

namespace tb::admin::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string kRead = std::string("Authorization: Bearer ") + kReadToken;
const std::string kFull = std::string("Authorization: Bearer ") + kFullToken;

// Figures where every series has its own value, so that a value under the
// wrong labels shows.
core::Metrics distinctFigures() {
  core::Metrics m;
  uint64_t v = 1;
  for (size_t p = 0; p < core::kProtos; ++p) {
    m.SessionsOpen[p] = static_cast<int64_t>(v++);
    m.Connections[p] = v++;
    for (size_t i = 0; i < 2; ++i) {
      m.Bytes[p][i] = 1000000000000ULL + v++;
      for (size_t j = 0; j < 2; ++j) {
        m.Logins[p][i][j] = v++;
        m.Transfers[p][i][j] = v++;
      }
    }
  }
  for (auto& l : m.LogEvents) l = v++;
  for (auto& r : m.Refusals) r = v++;
  m.BansActive = 7;
  m.ServersRunning = 3;
  m.Webhooks = {11, 12, 13};
  m.Commands = {21, 22, 23};
  return m;
}

platform::ProcStats someProcess() {
  platform::ProcStats ps;
  ps.ResidentBytes = 52428800;
  ps.VirtualBytes = 104857600;
  ps.OpenFds = 17;
  ps.MaxFds = 1024;
  ps.Threads = 9;
  ps.CPUSeconds = 1.25;
  ps.StartTimeUnix = 1765000000.5;
  return ps;
}

// promtool's verdict on the text: its exit status and output; status -1
// when promtool is not installed.
std::pair<int, std::string> promtool(const std::string& text) {
  if (access("/usr/bin/promtool", X_OK) != 0) return {-1, ""};
  char path[] = "/tmp/tb_metrics_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return {-2, "mkstemp failed"};
  close(fd);
  std::ofstream(path, std::ios::binary) << text;
  std::string cmd = std::string("/usr/bin/promtool check metrics < ") + path + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while (p != nullptr && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = p == nullptr ? -2 : pclose(p);
  unlink(path);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -2, out};
}

TEST_F(ServerTest, MetricsCredentials) {
  startServer();
  // Expected answers for: none, signed-in cookie, read token, full token,
  // unknown token.
  struct row {
    std::string method;
    std::array<long, 5> want;
  };
  const row rows[] = {
      {"GET", {401, 200, 200, 200, 401}},
      {"HEAD", {401, 200, 403, 200, 401}},
      {"POST", {404, 404, 404, 404, 404}},
  };
  const char* kinds[] = {"none", "cookie", "read", "full", "bad"};
  for (const row& r : rows) {
    for (int k = 0; k < 5; ++k) {
      SCOPED_TRACE(r.method + " /metrics with " + kinds[k]);
      Client c(url_);
      // As the page's script sends them; HEAD and POST need it unless a
      // token is given.
      std::vector<std::string> headers = {"Content-Type: application/json"};
      if (k == 1) headers.push_back(signIn(c));
      if (k == 2) headers.push_back(kRead);
      if (k == 3) headers.push_back(kFull);
      if (k == 4) headers.push_back("Authorization: Bearer tbk_nope");
      Reply got = c.Do(r.method, "/metrics", headers);
      ASSERT_EQ(got.status, r.want[k]) << got.body << got.error;
      EXPECT_EQ(got.header("cache-control"), "no-store");
      if (got.status == 200 && r.method == "GET") {
        EXPECT_EQ(got.header("content-type"), kMetricsContentType);
        EXPECT_THAT(got.body, HasSubstr("# TYPE tarnbay_connections_total counter\n"));
        EXPECT_THAT(got.body, HasSubstr("\nprocess_start_time_seconds "));
      } else if (r.method != "HEAD") {
        EXPECT_EQ(got.header("content-type"), "application/json");
      }
      if (k == 4) advance(std::chrono::seconds(61));
    }
  }
  // A scraper's token is recorded as used but does not fill the activity
  // log with its reads.
  EXPECT_EQ(capture_->Count("api_token_used"), 0u);
  std::lock_guard<std::mutex> lock(mgr_->mu);
  EXPECT_THAT(mgr_->touched, ::testing::Contains("aaaa0001"));
}

TEST_F(ServerTest, MetricsShowTheManagersFigures) {
  startServer();
  {
    std::lock_guard<std::mutex> lock(mgr_->mu);
    mgr_->metrics = distinctFigures();
  }
  Reply r = get("/metrics", {kRead});
  ASSERT_EQ(r.status, 200) << r.body;
  const core::Metrics m = distinctFigures();
  const char* lines[] = {
      "tarnbay_sessions_open{protocol=\"ftp\"} 1\n",
      "tarnbay_sessions_open{protocol=\"sftp\"} ",
      "tarnbay_servers_running 3\n",
      "tarnbay_bans_active 7\n",
      "tarnbay_webhook_deliveries_total{result=\"success\"} 11\n",
      "tarnbay_webhook_deliveries_total{result=\"dropped\"} 13\n",
      "tarnbay_command_deliveries_total{result=\"failure\"} 22\n",
      "tarnbay_build_info{version=\"1.0.0\"} 1\n",
  };
  for (const char* l : lines) EXPECT_THAT(r.body, HasSubstr(l));
  auto has = [&](const std::string& series, uint64_t v) {
    EXPECT_THAT(r.body, HasSubstr("\n" + series + " " + std::to_string(v) + "\n"));
  };
  has(R"(tarnbay_connections_total{protocol="ftps"})", m.Connections[1]);
  has(R"(tarnbay_logins_total{protocol="sftp",result="failure",method="publickey"})", m.Logins[2][1][1]);
  has(R"(tarnbay_logins_total{protocol="ftp",result="success",method="password"})", m.Logins[0][0][0]);
  has(R"(tarnbay_transfers_total{protocol="ftps",direction="download",result="failure"})", m.Transfers[1][1][1]);
  has(R"(tarnbay_transfer_bytes_total{protocol="sftp",direction="upload"})", m.Bytes[2][0]);
  has(R"(tarnbay_refusals_total{reason="banned"})", m.Refusals[static_cast<int>(Refusal::kBanned)]);
  has(R"(tarnbay_refusals_total{reason="no_thread"})", m.Refusals[static_cast<int>(Refusal::kNoThread)]);
  has(R"(tarnbay_log_events_total{level="warn"})", m.LogEvents[2]);
}

TEST(MetricsText, EverySampleBelongsToADeclaredFamily) {
  const std::string text = renderMetrics(distinctFigures(), someProcess());
  EXPECT_THAT(text, HasSubstr("\nprocess_cpu_seconds_total 1.25\n"));
  EXPECT_THAT(text, HasSubstr("\nprocess_resident_memory_bytes 52428800\n"));
  EXPECT_THAT(text, HasSubstr("\nprocess_start_time_seconds 1765000000.5\n"));
  // Each family: HELP, TYPE, then its samples; counters end in _total.
  std::set<std::string> typed;
  std::string current;
  std::istringstream in(text);
  std::string line;
  const std::regex sample(R"(([a-z_]+)(\{[a-z_]+="[a-z0-9_.]+"(,[a-z_]+="[a-z0-9_.]+")*\})? [0-9.]+)");
  std::smatch mt;
  while (std::getline(in, line)) {
    if (line.starts_with("# HELP ")) continue;
    if (line.starts_with("# TYPE ")) {
      std::istringstream t(line.substr(7));
      std::string name, type;
      t >> name >> type;
      EXPECT_TRUE(typed.insert(name).second) << "declared twice: " << name;
      EXPECT_EQ(type == "counter", name.ends_with("_total")) << line;
      EXPECT_TRUE(name.starts_with("tarnbay_") || name.starts_with("process_")) << line;
      current = name;
      continue;
    }
    ASSERT_TRUE(std::regex_match(line, mt, sample)) << line;
    EXPECT_EQ(mt[1].str(), current) << line;
  }
  // A process figure the system did not give is left out, not shown as -1.
  platform::ProcStats none;
  EXPECT_THAT(renderMetrics(core::Metrics{}, none), Not(HasSubstr("process_")));
}

TEST(MetricsText, PromtoolAcceptsIt) {
  const auto [status, out] = promtool(renderMetrics(distinctFigures(), someProcess()));
  if (status == -1) GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";
  EXPECT_EQ(status, 0) << out;
  // Lint findings are printed even when the exit status is 0.
  EXPECT_EQ(out, "") << out;
}

}  // namespace
}  // namespace tb::admin::testing
