// The run command end to end: flag and configuration errors, servers and
// the administration page that cannot listen, HTTP or HTTPS by bind, the
// stopping sequence on SIGINT and SIGTERM, and the two output formats.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "integration/daemon.h"
#include "integration/fixture.h"

namespace tb::integration {
namespace {

using cmd::testing::TempDir;
using json = nlohmann::ordered_json;

json Parse(const std::string& line) { return json::parse(line, nullptr, false); }

// The "msg" of every line, in order; lines that are not JSON objects fail.
std::vector<std::string> Events(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    const json j = Parse(l);
    EXPECT_TRUE(j.is_object()) << l;
    if (j.is_object()) out.push_back(j.value("msg", ""));
  }
  return out;
}

json FindEvent(const std::vector<std::string>& lines, const std::string& event) {
  for (const auto& l : lines) {
    const json j = Parse(l);
    if (j.is_object() && j.value("msg", "") == event) return j;
  }
  return json();
}

Ran Curl(std::vector<std::string> args) {
  args.insert(args.begin(), {"curl", "-sS", "--max-time", "20", "--noproxy", "*"});
  return RunTool(args);
}

Ran ApiStatus(const std::string& url, std::vector<std::string> extra = {}) {
  extra.insert(extra.end(), {"-H", std::string("Authorization: Bearer ") + kToken, url + "api/status"});
  return Curl(extra);
}

TEST(RunTest, RefusedBeforeStarting) {
  TempDir dir;
  WriteConfig(dir, {{"ftp", FreePort()}}, nullptr);
  const auto before = dir.List();
  {
    Daemon d({"run", "-log", "xml"}, dir.path());
    EXPECT_EQ(d.Wait(), 1);
    EXPECT_TRUE(d.Lines().empty());
    EXPECT_EQ(d.Err(), "tarnbayd: -log: \"xml\" is not \"json\" or \"text\"\n");
  }
  {
    Daemon d({"run", "-log", "JSON"}, dir.path());
    EXPECT_EQ(d.Wait(), 1);
    EXPECT_EQ(d.Err(), "tarnbayd: -log: \"JSON\" is not \"json\" or \"text\"\n");
  }
  {
    Daemon d({"run", "-config", "missing.json"}, dir.path());
    EXPECT_EQ(d.Wait(), 1);
    EXPECT_TRUE(d.Lines().empty());
    EXPECT_EQ(d.Err(), "tarnbayd: open missing.json: no such file or directory\n");
  }
  EXPECT_EQ(dir.List(), before);
}

TEST(RunTest, FtpPortTakenWithoutAdminEnds) {
  TempDir dir;
  PortHolder taken;
  WriteConfig(dir, {{"ftp", taken.port()}}, nullptr);
  Daemon d({"run"}, dir.path());
  EXPECT_EQ(d.Wait(), 1);
  EXPECT_NE(FindEvent(d.Lines(), "start_failed"), json());
  const std::string err = d.Err();
  EXPECT_EQ(err.rfind("tarnbayd: ", 0), 0u) << err;
  EXPECT_NE(err.find(std::to_string(taken.port())), std::string::npos) << err;
  EXPECT_NE(err.find("in use"), std::string::npos) << err;
}

TEST(RunTest, FtpPortTakenWithAdminKeepsServing) {
  TempDir dir;
  PortHolder taken;
  AdminSpec admin{"127.0.0.1", FreePort()};
  WriteConfig(dir, {{"ftp", taken.port()}}, &admin);
  Daemon d({"run"}, dir.path());
  ASSERT_TRUE(d.WaitEvent("admin_listening")) << d.Err();
  const json listening = FindEvent(d.Lines(), "admin_listening");
  const std::string url = listening.value("url", "");
  EXPECT_EQ(url, "http://127.0.0.1:" + std::to_string(admin.port) + "/");
  EXPECT_NE(FindEvent(d.Lines(), "start_failed"), json());

  const Ran r = ApiStatus(url);
  ASSERT_EQ(r.status, 0) << r.err;
  const json status = json::parse(r.out, nullptr, false);
  ASSERT_TRUE(status.is_object()) << r.out;
  EXPECT_EQ(status.value("running", true), false);
  EXPECT_NE(status.value("error", ""), "") << r.out;

  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(), 0);
  EXPECT_EQ(d.Err(), "");
}

TEST(RunTest, AdminPortTakenStopsTheServers) {
  TempDir dir;
  PortHolder taken;
  AdminSpec admin{"127.0.0.1", taken.port()};
  WriteConfig(dir, {{"ftp", FreePort()}}, &admin);
  Daemon d({"run"}, dir.path());
  EXPECT_EQ(d.Wait(), 1);
  const std::string err = d.Err();
  EXPECT_EQ(err.rfind("tarnbayd: administration page on 127.0.0.1:" + std::to_string(taken.port()) + ": ", 0), 0u)
      << err;
  const auto events = Events(d.Lines());
  EXPECT_EQ(events, (std::vector<std::string>{"listening", "stopped"}));
}

TEST(RunTest, HttpsUnlessLoopback) {
  TempDir dir;
  AdminSpec admin{"0.0.0.0", FreePort()};
  WriteConfig(dir, {{"ftp", FreePort()}}, &admin);
  Daemon d({"run"}, dir.path());
  ASSERT_TRUE(d.WaitEvent("admin_listening")) << d.Err();
  const std::string url = FindEvent(d.Lines(), "admin_listening").value("url", "");
  EXPECT_EQ(url.rfind("https://", 0), 0u) << url;
  const std::string local = "https://127.0.0.1:" + std::to_string(admin.port) + "/";

  // The data folder's self-signed certificate, TLS 1.2 and 1.3 only.
  struct Case {
    std::vector<std::string> flags;
    bool ok;
  } cases[] = {
      {{"--tlsv1.2", "--tls-max", "1.2"}, true},
      {{"--tlsv1.3"}, true},
      {{"--tlsv1.0", "--tls-max", "1.1"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags[0]);
    std::vector<std::string> flags = c.flags;
    flags.push_back("-k");
    const Ran r = ApiStatus(local, flags);
    EXPECT_EQ(r.status == 0, c.ok) << r.err;
    if (c.ok) {
      EXPECT_NE(r.out.find("\"version\""), std::string::npos) << r.out;
    }
  }
  // Plain HTTP is not answered as such, and without -k the self-signed
  // certificate is not trusted.
  EXPECT_EQ(ApiStatus("http://127.0.0.1:" + std::to_string(admin.port) + "/").out.find("\"version\""), std::string::npos);
  EXPECT_NE(ApiStatus(local).status, 0);
  struct stat st;
  EXPECT_EQ(stat(dir.File("tarnbay-data/ftps-cert.pem").c_str(), &st), 0);

  d.Signal(SIGINT);
  EXPECT_EQ(d.Wait(), 0);
}

// The page answers only requests that name it, and takes state-changing
// requests from a browser only from its own origin.
TEST(RunTest, AdminPageChecksHostAndOrigin) {
  TempDir dir;
  AdminSpec admin{"127.0.0.1", FreePort(), {"files.example.org"}};
  WriteConfig(dir, {{"ftp", FreePort()}}, &admin);
  Daemon d({"run"}, dir.path());
  ASSERT_TRUE(d.WaitEvent("admin_listening")) << d.Err();
  const std::string port = std::to_string(admin.port);
  const std::string base = "http://127.0.0.1:" + port + "/";
  // Status code on the last line, after the body.
  auto call = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"-w", "\n%{http_code}"});
    const Ran r = Curl(args);
    EXPECT_EQ(r.status, 0) << r.err;
    const size_t nl = r.out.rfind('\n');
    return std::make_pair(r.out.substr(nl + 1), r.out.substr(0, nl));
  };
  const std::string token = std::string("Authorization: Bearer ") + kToken;
  struct {
    std::string host, code;
  } hosts[] = {
      {"127.0.0.1:" + port, "200"},
      {"localhost:" + port, "200"},
      {"files.example.org", "200"},
      {"rebound.example:" + port, "421"},
  };
  for (const auto& h : hosts) {
    SCOPED_TRACE(h.host);
    const auto [code, body] = call({"-H", "Host: " + h.host, "-H", token, base + "api/status"});
    EXPECT_EQ(code, h.code) << body;
    if (h.code == "421") {
      EXPECT_EQ(Parse(body).value("error", ""),
                "this page does not answer to that host name; list it in admin.allowed_hosts to use it");
    }
  }

  const std::string login = std::string("{\"password\":\"") + kAdminPassword + "\"}";
  const std::vector<std::string> post = {"-H", "Content-Type: application/json", "--data", login};
  auto signIn = [&](std::vector<std::string> extra) {
    extra.insert(extra.end(), post.begin(), post.end());
    extra.push_back(base + "api/login");
    return call(extra);
  };
  auto [code, body] = signIn({"-H", "Origin: http://rebound.example:" + port});
  EXPECT_EQ(code, "403");
  EXPECT_EQ(Parse(body).value("error", ""), "cross-origin request refused");
  EXPECT_EQ(signIn({"-H", "Host: rebound.example:" + port}).first, "421");
  EXPECT_EQ(signIn({"-H", "Origin: http://127.0.0.1:" + port}).first, "200");
  EXPECT_EQ(signIn({}).first, "200");

  d.Signal(SIGINT);
  EXPECT_EQ(d.Wait(), 0);
  // Only the two admitted sign-ins happened.
  size_t logins = 0;
  for (const std::string& e : Events(d.Lines())) logins += e == "admin_login";
  EXPECT_EQ(logins, 2u);
}

TEST(RunTest, SignalsStopInOrder) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    TempDir dir;
    WriteConfig(dir, {{"ftp", FreePort()}, {"sftp", FreePort()}}, nullptr);
    Daemon d({"run"}, dir.path());
    ASSERT_TRUE(d.WaitLine([](const std::string& l) { return l.find("\"sftp\"") != std::string::npos; })) << d.Err();
    d.Signal(sig);
    EXPECT_EQ(d.Wait(), 0);
    EXPECT_EQ(d.Err(), "");
    const auto lines = d.Lines();
    EXPECT_EQ(Events(lines), (std::vector<std::string>{"listening", "listening", "stopping", "stopped"}));
    for (const auto& l : lines) {
      const json j = Parse(l);
      ASSERT_TRUE(j.is_object());
      auto it = j.begin();
      ASSERT_GE(j.size(), 3u);
      EXPECT_EQ(it.key(), "time");
      EXPECT_EQ((++it).key(), "level");
      EXPECT_EQ((++it).key(), "msg");
      EXPECT_EQ(j.value("level", ""), "INFO");
    }
  }
}

TEST(RunTest, TextFormat) {
  TempDir dir;
  WriteConfig(dir, {{"ftp", FreePort()}}, nullptr);
  Daemon d({"run", "-log", "text"}, dir.path());
  ASSERT_TRUE(d.WaitLine([](const std::string& l) { return l.find("msg=listening") != std::string::npos; }))
      << d.Err();
  d.Signal(SIGINT);
  EXPECT_EQ(d.Wait(), 0);
  const auto lines = d.Lines();
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& l : lines) {
    EXPECT_EQ(l.rfind("time=", 0), 0u) << l;
    EXPECT_NE(l.find(" level=INFO msg="), std::string::npos) << l;
  }
  EXPECT_NE(lines[1].find("msg=stopping"), std::string::npos);
}

}  // namespace
}  // namespace tb::integration
