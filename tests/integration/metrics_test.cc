// The metrics page of the running program read from outside: its text
// checked by promtool, its counters moved by real clients and kept across a
// configuration save, and one scrape by a real Prometheus with a bearer
// token.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "integration/daemon.h"
#include "integration/fixture.h"

// Starts the program with file servers and an administration listener, then reads its metrics page
// over HTTP with a bearer token and finds series values by plain text search. The first test moves
// counters with a real upload and a failed login, lints the page with promtool when it is
// installed, and saves the configuration unchanged to show the counters carry on. Background
// spawns a child with its output in a file and stops it with SIGTERM, then SIGKILL; the second
// test uses it to run Prometheus against the page and reads stored values back through
// Prometheus's query API. environ is passed to posix_spawn so that the child inherits the test's
// environment.
extern char** environ;

namespace tb::integration {
namespace {

using cmd::testing::ReadFile;
using cmd::testing::TempDir;
using cmd::testing::WriteFile;
using json = nlohmann::json;

std::string scrape(int port) {
  // -f makes an HTTP error give curl a nonzero status, so a refused scrape fails the expectation
  // below and the returned text is then not a metrics page.
  Ran r = Curl({"-f", "-H", std::string("Authorization: Bearer ") + kToken,
                "http://127.0.0.1:" + std::to_string(port) + "/metrics"});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

// The value of one series (name with labels, as printed), or -1.
double value(const std::string& text, const std::string& series) {
  // The leading newline anchors the match at the start of a line, so a longer name that ends in
  // the series does not match, and the trailing space stops a shorter name matching one with more
  // characters or labels; a series on the very first line of the text is never found.
  const std::string key = "\n" + series + " ";
  size_t at = text.find(key);
  if (at == std::string::npos) return -1;
  // stod reads the number after the space and stops at the line end, so "...} 100000\n" gives
  // 100000.
  return std::stod(text.substr(at + key.size()));
}

// The lookup is textual, so the labels must be written in exactly the order the page prints them.
const std::string kUpBytes = R"(tarnbay_transfer_bytes_total{protocol="ftp",direction="upload"})";

TEST(MetricsTest, CountersMoveAndSurviveASave) {
  TempDir dir;
  const int ftp = FreePort(), sftp = FreePort();
  AdminSpec admin{"127.0.0.1", FreePort()};
  WriteConfig(dir, {{"ftp", ftp}, {"sftp", sftp}}, &admin);
  Daemon d({"run"}, dir.path());
  ASSERT_TRUE(d.WaitEvent("admin_listening")) << d.Err();
  const std::string base = "http://127.0.0.1:" + std::to_string(admin.port);

  // Without credentials: the API's refusal.
  Ran r = Curl({"-i", base + "/metrics"});
  // -i puts the headers into the output, and without -f a 401 still exits with status 0, so the
  // refusal is checked in the text.
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("HTTP/1.1 401"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("sign in first"), std::string::npos) << r.out;

  std::string before = scrape(admin.port);
  // Expects the upload series to be present at 0 before any transfer; a missing series would read
  // as -1.
  EXPECT_EQ(value(before, kUpBytes), 0) << before;
  EXPECT_EQ(value(before, "tarnbay_servers_running"), 2) << before;
  EXPECT_GT(value(before, "process_resident_memory_bytes"), 1e6) << before;
  EXPECT_GT(value(before, "process_open_fds"), 3) << before;
  EXPECT_GT(value(before, "process_threads"), 1) << before;
  const double start = value(before, "process_start_time_seconds");
  // Seconds since the epoch; the start time must fall within the last five minutes and at most one
  // second ahead.
  const double now = static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count());
  EXPECT_GT(start, now - 300) << before;
  EXPECT_LE(start, now + 1) << before;

  const std::string body(100000, 'x');
  WriteFile(dir.File("upload.bin"), body);
  const std::string user = std::string(kUser) + ":" + kPassword;
  r = Curl({"-u", user, "-T", dir.File("upload.bin"), "ftp://127.0.0.1:" + std::to_string(ftp) + "/a.bin"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The wrong password makes curl fail; this second connection is why the FTP connection count
  // below is 2.
  r = Curl({"-u", std::string(kUser) + ":wrong", "ftp://127.0.0.1:" + std::to_string(ftp) + "/"});
  EXPECT_NE(r.status, 0);
  ASSERT_TRUE(d.WaitEvent("login_failed"));

  std::string after;
  // The counters are polled because they may trail the finished upload; this waits until the bytes
  // equal the 100000 sent.
  ASSERT_TRUE(Eventually([&] {
    after = scrape(admin.port);
    return value(after, kUpBytes) == static_cast<double>(body.size());
  })) << after;
  EXPECT_EQ(value(after, R"(tarnbay_connections_total{protocol="ftp"})"), 2) << after;
  EXPECT_EQ(value(after, R"(tarnbay_logins_total{protocol="ftp",result="success",method="password"})"), 1) << after;
  EXPECT_EQ(value(after, R"(tarnbay_logins_total{protocol="ftp",result="failure",method="password"})"), 1) << after;
  EXPECT_EQ(value(after, R"(tarnbay_transfers_total{protocol="ftp",direction="upload",result="success"})"), 1)
      << after;
  // The failed login is expected to count at least one warning-level log event.
  EXPECT_GT(value(after, R"(tarnbay_log_events_total{level="warn"})"), 0) << after;
  // No user name, address or path appears anywhere in the page.
  for (const std::string& s : {std::string(kUser), std::string("127.0.0.1"), std::string("a.bin")}) {
    EXPECT_EQ(after.find(s), std::string::npos) << s;
  }

  // -1 stands for no promtool, so the lint checks are skipped; otherwise the scraped text goes to
  // promtool check metrics, and status 0 with no output means no lint findings.
  const auto [check, lint] = [&] {
    if (access("/usr/bin/promtool", X_OK) != 0) return std::pair<int, std::string>(-1, "");
    Ran p = RunTool({"/usr/bin/promtool", "check", "metrics"}, after);
    return std::pair<int, std::string>(p.status, p.out + p.err);
  }();
  if (check != -1) {
    EXPECT_EQ(check, 0) << lint;
    EXPECT_EQ(lint, "") << lint;
  }

  // A save through the page that changes nothing restarts nothing; the
  // counters go on.
  const std::string jar = dir.File("cookies");
  // -c writes the session cookie into the jar that the next two requests send with -b.
  r = Curl({"-f", "-c", jar, "-H", "Content-Type: application/json", "-d",
            std::string("{\"password\":\"") + kAdminPassword + "\"}", base + "/api/login"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = Curl({"-f", "-b", jar, base + "/api/config"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string cfg = r.out;
  // Puts back the exact text just read, so the save changes nothing and both counters must keep
  // their values.
  r = Curl({"-f", "-b", jar, "-X", "PUT", "-H", "Content-Type: application/json", "--data-binary", cfg,
            base + "/api/config"});
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  ASSERT_TRUE(d.WaitEvent("config_saved"));
  const std::string saved = scrape(admin.port);
  EXPECT_EQ(value(saved, kUpBytes), static_cast<double>(body.size())) << saved;
  EXPECT_EQ(value(saved, R"(tarnbay_connections_total{protocol="ftp"})"), 2) << saved;

  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(), 0);
  // The skip comes last so that every other check in this test has already run.
  if (check == -1) GTEST_SKIP() << "promtool is not installed (Debian package prometheus): the text was not linted";
}

// A child program run in the background, its output in a file; stopped
// with SIGTERM when the object goes.
class Background {
 public:
  // Standard output goes to the log, truncated; standard error is a copy of it; standard input is
  // /dev/null.
  Background(const std::vector<std::string>& argv, const std::string& log) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // posix_spawn does not search PATH, so argv[0] must be a full path; on failure pid_ stays -1,
    // running() is false and Stop returns -1.
    if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Background() { Stop(); }
  bool running() const { return pid_ > 0; }
  // SIGTERM, then SIGKILL after 20 seconds; the exit status or -1.
  int Stop() {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    int st = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Polls every 50 ms without blocking until the child exits or the 20-second deadline passes.
    while (waitpid(pid_, &st, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &st, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Reset so that the destructor's own Stop after an explicit one does nothing.
    pid_ = -1;
    // A child ended by a signal, including the SIGKILL above, gives -1.
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

 private:
  pid_t pid_ = -1;
};

TEST(MetricsTest, RealPrometheusScrapesWithABearerToken) {
  constexpr char kPrometheus[] = "/usr/bin/prometheus";
  if (access(kPrometheus, X_OK) != 0) {
    GTEST_SKIP() << kPrometheus << " is missing (Debian package prometheus): no scrape by a real Prometheus";
  }
  TempDir dir;
  const int ftp = FreePort();
  AdminSpec admin{"127.0.0.1", FreePort()};
  WriteConfig(dir, {{"ftp", ftp}}, &admin);
  Daemon d({"run"}, dir.path());
  ASSERT_TRUE(d.WaitEvent("admin_listening")) << d.Err();

  // Prometheus reads the token from this file through credentials_file.
  WriteFile(dir.File("token"), std::string(kToken) + "\n");
  const std::string target = "127.0.0.1:" + std::to_string(admin.port);
  // A one-second scrape interval and timeout keep the waits below short.
  WriteFile(dir.File("prometheus.yml"), "global:\n"
                                        "  scrape_interval: 1s\n"
                                        "  scrape_timeout: 1s\n"
                                        "scrape_configs:\n"
                                        "  - job_name: tarnbay\n"
                                        "    authorization:\n"
                                        "      type: Bearer\n"
                                        "      credentials_file: " + dir.File("token") + "\n"
                                        "    static_configs:\n"
                                        "      - targets: ['" + target + "']\n");
  const int web = FreePort();
  const std::string api = "http://127.0.0.1:" + std::to_string(web) + "/api/v1/";
  Background prom({kPrometheus, "--config.file=" + dir.File("prometheus.yml"),
                   "--storage.tsdb.path=" + dir.File("tsdb"), "--web.listen-address=127.0.0.1:" + std::to_string(web),
                   "--log.level=warn"},
                  dir.File("prometheus.log"));
  ASSERT_TRUE(prom.running());

  // The target is up once a scrape with the token parsed.
  json targets;
  // The single active target reports health up only after a scrape with the token succeeded.
  ASSERT_TRUE(Eventually([&] {
    Ran r = Curl({api + "targets?state=active"});
    targets = json::parse(r.out, nullptr, false);
    if (!targets.is_object() || !targets.contains("data")) return false;
    const auto& active = targets["data"]["activeTargets"];
    return active.is_array() && active.size() == 1 && active[0].value("health", "") == "up";
  })) << targets.dump() << ReadFile(dir.File("prometheus.log"));

  // What Prometheus stored for the upload bytes; -1 while it has nothing.
  auto stored = [&] {
    Ran r = Curl({"-G", "--data-urlencode", "query=" + kUpBytes, api + "query"});
    const json j = json::parse(r.out, nullptr, false);
    // -1 until a sample is stored; each result's value is a pair of timestamp and number as a
    // string, so element 1 is parsed.
    if (!j.is_object() || !j.contains("data") || j["data"]["result"].empty()) return -1.0;
    return std::stod(j["data"]["result"][0]["value"][1].get<std::string>());
  };
  // Waiting for the stored 0 first shows that the later value comes from this upload.
  ASSERT_TRUE(Eventually([&] { return stored() == 0; })) << ReadFile(dir.File("prometheus.log"));

  const std::string body(54321, 'y');
  WriteFile(dir.File("upload.bin"), body);
  Ran r = Curl({"-u", std::string(kUser) + ":" + kPassword, "-T", dir.File("upload.bin"),
                "ftp://127.0.0.1:" + std::to_string(ftp) + "/p.bin"});
  ASSERT_EQ(r.status, 0) << r.err;
  double last = -1;
  EXPECT_TRUE(Eventually([&] { return (last = stored()) == static_cast<double>(body.size()); })) << last;

  // Prometheus is expected to exit with status 0 on SIGTERM; its log explains a failure.
  EXPECT_EQ(prom.Stop(), 0) << ReadFile(dir.File("prometheus.log"));
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(), 0);
}

}  // namespace
}  // namespace tb::integration
