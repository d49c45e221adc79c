// Clients that do not log in, driven against the running program from
// several loopback addresses (127.0.0.2, 127.0.0.3 ... stand for distinct
// clients): the time a connection has to log in whatever it sends, the cap
// on commands before login, the cap on connections per address that have
// not logged in, and the cap on new connections per address a minute. In
// every case an honest client still logs in and transfers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/posix/fd.h"
#include "integration/daemon.h"
#include "integration/fixture.h"

namespace tb::integration {
namespace {

using cmd::testing::ReadFile;
using cmd::testing::TempDir;
using cmd::testing::WriteFile;
using json = nlohmann::json;
using platform::UniqueFd;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The generated configuration with these "security" settings.
void WriteWithSecurity(const TempDir& dir, const std::vector<ServerSpec>& servers, const json& security) {
  WriteConfig(dir, servers, nullptr);
  json cfg = json::parse(ReadFile(dir.File("tarnbay.json")));
  cfg["security"] = security;
  WriteFile(dir.File("tarnbay.json"), cfg.dump(2));
}

bool IsEvent(const std::string& line, const char* event) {
  json j = json::parse(line, nullptr, false);
  return j.is_object() && j.value("msg", "") == event;
}

// Waits until `n` servers are listening.
bool WaitListening(Daemon& d, int n) {
  int seen = 0;
  return d.WaitLine([&](const std::string& l) { return IsEvent(l, "listening") && ++seen == n; });
}

std::vector<json> Events(Daemon& d, const char* event) {
  std::vector<json> out;
  for (const auto& l : d.Lines()) {
    if (IsEvent(l, event)) out.push_back(json::parse(l));
  }
  return out;
}

// A raw control connection from a chosen loopback address.
class Raw {
 public:
  Raw(const std::string& from, int port) : start_(Clock::now()) {
    fd_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &a.sin_addr);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << strerror(errno);
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    EXPECT_EQ(::connect(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << strerror(errno);
  }
  void Send(const std::string& raw) { (void)!::send(fd_.get(), raw.data(), raw.size(), MSG_NOSIGNAL); }
  // The next line without its end; empty at the end of the connection or
  // after `limit`.
  std::string Line(milliseconds limit = seconds(10)) {
    const auto until = Clock::now() + limit;
    for (;;) {
      const size_t end = buf_.find("\r\n");
      if (end != std::string::npos) {
        std::string line = buf_.substr(0, end);
        buf_.erase(0, end + 2);
        return line;
      }
      if (!fill(until)) return {};
    }
  }
  std::string Cmd(const std::string& line) {
    Send(line + "\r\n");
    return Line();
  }
  // Reads until the server closes; true when it did within `limit`.
  bool Closed(milliseconds limit = seconds(10)) {
    const auto until = Clock::now() + limit;
    while (fill(until)) {
    }
    return eof_;
  }
  // Time since the connection was made.
  milliseconds Age() const { return std::chrono::duration_cast<milliseconds>(Clock::now() - start_); }
  const std::string& Rest() const { return buf_; }

 private:
  bool fill(Clock::time_point until) {
    if (eof_) return false;
    const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now()).count();
    pollfd p{fd_.get(), POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) != 1) return false;
    char chunk[4096];
    const ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }
  UniqueFd fd_;
  std::string buf_;
  bool eof_ = false;
  Clock::time_point start_;
};

// curl as the honest client, bound to `from`.
Ran Curl(const std::string& from, std::vector<std::string> args) {
  args.insert(args.begin(), {"curl", "-sS", "--max-time", "30", "--noproxy", "*", "-k", "--interface", from, "-u",
                             std::string(kUser) + ":" + kPassword});
  return RunTool(args);
}

// An upload and a download of it through `url` (ftp://... or sftp://...).
void HonestTransfer(const TempDir& dir, const std::string& from, const std::string& url, const std::string& name) {
  const std::string body = "transferred by an honest client from " + from + "\n";
  WriteFile(dir.File(name), body);
  Ran r = Curl(from, {"-T", dir.File(name), url + "/" + name});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(dir.File("share/alice/" + name)), body);
  r = Curl(from, {url + "/" + name});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, body);
}

std::string Url(const char* scheme, int port) { return std::string(scheme) + "://127.0.0.1:" + std::to_string(port); }

TEST(LoginLimits, GraceTimeWhateverTheClientSends) {
  TempDir dir;
  const int ftp = FreePort(), ftps = FreePort(), sftp = FreePort();
  // Three seconds: short for the test, long enough for an honest SSH login
  // on a loaded machine.
  WriteWithSecurity(dir, {{"ftp", ftp}, {"ftps", ftps}, {"sftp", sftp}}, {{"login_grace_seconds", 3}});
  Daemon d({"run"}, dir.path());
  ASSERT_TRUE(WaitListening(d, 3)) << d.Err();

  Raw idle("127.0.0.2", ftp);
  Raw nooper("127.0.0.3", ftp);
  Raw honest("127.0.0.4", ftp);
  Raw silentSsh("127.0.0.5", sftp);
  Raw stalledTls("127.0.0.8", ftps);
  ASSERT_EQ(idle.Line().substr(0, 4), "220 ");
  ASSERT_EQ(stalledTls.Line().substr(0, 4), "220 ");
  // Asks for TLS and never starts the handshake.
  ASSERT_EQ(stalledTls.Cmd("AUTH TLS").substr(0, 4), "234 ");
  ASSERT_EQ(nooper.Line().substr(0, 4), "220 ");
  ASSERT_EQ(honest.Line().substr(0, 4), "220 ");
  ASSERT_EQ(honest.Cmd(std::string("USER ") + kUser).substr(0, 4), "331 ");
  ASSERT_EQ(honest.Cmd(std::string("PASS ") + kPassword).substr(0, 4), "230 ");

  // The silent ones are watched on their own threads, so that each end is
  // timed when it happens.
  std::string idleReply, sshBanner;
  milliseconds idleAge{0}, sshAge{0}, tlsAge{0};
  std::thread idleWatch([&] {
    idleReply = idle.Line();
    if (idle.Closed()) idleAge = idle.Age();
  });
  std::thread sshWatch([&] {
    sshBanner = silentSsh.Line();
    if (silentSsh.Closed()) sshAge = silentSsh.Age();
  });
  std::thread tlsWatch([&] {
    if (stalledTls.Closed()) tlsAge = stalledTls.Age();
  });

  // NOOP and an unknown command every 300 ms: none of it buys time.
  int answered = 0;
  std::string last;
  while (nooper.Age() < seconds(10)) {
    last = nooper.Cmd(answered % 2 ? "NOOP" : "XYZZ");
    if (last.empty() || last.substr(0, 4) == "421 ") break;
    ++answered;
    std::this_thread::sleep_for(milliseconds(300));
  }
  const milliseconds nooperAge = nooper.Age();
  idleWatch.join();
  sshWatch.join();
  tlsWatch.join();
  EXPECT_EQ(last.substr(0, 4), "421 ");
  EXPECT_GE(answered, 5);
  EXPECT_TRUE(nooper.Closed());
  EXPECT_EQ(idleReply.substr(0, 4), "421 ");
  EXPECT_EQ(sshBanner, "SSH-2.0-tarnbay");
  for (const milliseconds age : {nooperAge, idleAge, sshAge, tlsAge}) {
    EXPECT_GE(age, milliseconds(2900));
    EXPECT_LT(age, seconds(8));
  }

  // The logged-in client outlives the grace time.
  ASSERT_GE(honest.Age(), seconds(3));
  EXPECT_EQ(honest.Cmd("PWD").substr(0, 4), "257 ");

  // Twenty commands before login are answered, the next one closes.
  Raw chatty("127.0.0.6", ftp);
  ASSERT_EQ(chatty.Line().substr(0, 4), "220 ");
  std::string burst;
  for (int i = 0; i < 25; ++i) burst += "NOOP\r\n";
  chatty.Send(burst);
  for (int i = 0; i < 20; ++i) ASSERT_EQ(chatty.Line().substr(0, 4), "200 ") << i;
  EXPECT_EQ(chatty.Line().substr(0, 4), "421 ");
  EXPECT_TRUE(chatty.Closed(seconds(2)));
  EXPECT_EQ(chatty.Rest(), "");

  HonestTransfer(dir, "127.0.0.7", Url("ftp", ftp), "by-ftp.txt");
  HonestTransfer(dir, "127.0.0.7", Url("sftp", sftp), "by-sftp.txt");

  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(), 0);
  std::vector<std::string> cut;
  for (const auto& e : Events(d, "login_timeout")) {
    EXPECT_EQ(e.value("seconds", 0), 3) << e.dump();
    EXPECT_EQ(e.value("level", ""), "INFO") << e.dump();
    cut.push_back(e.value("proto", "") + " " + e.value("remote", "").substr(0, 9));
  }
  std::sort(cut.begin(), cut.end());
  EXPECT_EQ(cut, (std::vector<std::string>{"ftp 127.0.0.2", "ftp 127.0.0.3", "ftps 127.0.0.8", "sftp 127.0.0.5"}));
  EXPECT_EQ(d.Err(), "");
}

TEST(LoginLimits, CapOnConnectionsNotLoggedIn) {
  TempDir dir;
  const int ftp = FreePort();
  WriteWithSecurity(dir, {{"ftp", ftp}}, {{"max_connections_per_ip", 20}, {"max_unauthenticated_per_ip", 3}});
  Daemon d({"run"}, dir.path());
  ASSERT_TRUE(WaitListening(d, 1)) << d.Err();

  std::vector<std::unique_ptr<Raw>> waiting;
  for (int i = 0; i < 2; ++i) {
    waiting.push_back(std::make_unique<Raw>("127.0.0.2", ftp));
    ASSERT_EQ(waiting.back()->Line().substr(0, 4), "220 ");
  }
  // Two waiting, a third place for a client that logs in and keeps its
  // place afterwards without holding one of the three.
  HonestTransfer(dir, "127.0.0.2", Url("ftp", ftp), "same-address.txt");
  Raw member("127.0.0.2", ftp);
  ASSERT_EQ(member.Line().substr(0, 4), "220 ");
  ASSERT_EQ(member.Cmd(std::string("USER ") + kUser).substr(0, 4), "331 ");
  ASSERT_EQ(member.Cmd(std::string("PASS ") + kPassword).substr(0, 4), "230 ");
  waiting.push_back(std::make_unique<Raw>("127.0.0.2", ftp));
  ASSERT_EQ(waiting.back()->Line().substr(0, 4), "220 ");

  // The address is at its cap: refused before any byte.
  Raw refused("127.0.0.2", ftp);
  EXPECT_EQ(refused.Line(), "");
  EXPECT_TRUE(refused.Closed());

  EXPECT_EQ(member.Cmd("PWD").substr(0, 4), "257 ");
  HonestTransfer(dir, "127.0.0.3", Url("ftp", ftp), "other-address.txt");

  // A waiting client that leaves gives its place back.
  waiting.pop_back();
  bool admitted = false;
  for (int i = 0; i < 50 && !admitted; ++i) {
    Raw again("127.0.0.2", ftp);
    admitted = again.Line().substr(0, 4) == "220 ";
    if (!admitted) std::this_thread::sleep_for(milliseconds(100));
  }
  EXPECT_TRUE(admitted);

  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(), 0);
  const auto refusals = Events(d, "refused");
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_EQ(refusals[0].value("remote", ""), "127.0.0.2");
  EXPECT_EQ(refusals[0].value("proto", ""), "ftp");
  EXPECT_EQ(refusals[0].value("reason", ""), "too many connections from this address that have not logged in");
  EXPECT_EQ(d.Err(), "");
}

TEST(LoginLimits, ReconnectLoopPastTheRate) {
  TempDir dir;
  const int ftp = FreePort();
  WriteWithSecurity(dir, {{"ftp", ftp}}, {{"max_connections_per_ip", 20}, {"max_connections_per_ip_per_minute", 10}});
  Daemon d({"run"}, dir.path());
  ASSERT_TRUE(WaitListening(d, 1)) << d.Err();

  int greeted = 0;
  for (int i = 0; i < 40; ++i) {
    Raw loop("127.0.0.2", ftp);
    if (loop.Line().substr(0, 4) == "220 ") ++greeted;
  }
  EXPECT_EQ(greeted, 10);
  HonestTransfer(dir, "127.0.0.3", Url("ftp", ftp), "steady.txt");

  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(), 0);
  const auto refusals = Events(d, "refused");
  ASSERT_EQ(refusals.size(), 1u) << "one event a minute, however many are refused";
  EXPECT_EQ(refusals[0].value("remote", ""), "127.0.0.2");
  EXPECT_EQ(refusals[0].value("reason", ""), "too many new connections from this address");
  int connects = 0;
  for (const auto& e : Events(d, "connect")) connects += e.value("remote", "").rfind("127.0.0.2:", 0) == 0;
  EXPECT_EQ(connects, 10);
  EXPECT_EQ(d.Err(), "");
}

}  // namespace
}  // namespace tb::integration
