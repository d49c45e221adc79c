// Tests of the server set: building and listening as one, numbering by
// configuration place, failures while serving, and stopping.
#include "server/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "guard/listener.h"
#include "server/fake_listener.h"

namespace tb::server {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::dialTCP;
using testing::fakeFactory;
using testing::freePort;

// Each test gets its own temporary folder, named from a unique name plus the test name, with an
// empty "root" inside. It also gets a log capture at info level and a fakeFactory. The factory's
// options go to every Start, so tests can inspect the servers it made and drive them one by one.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tb-server-" + testing::uniqueName() + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "root");
    log_ = std::make_shared<log::CaptureHandler>(log::Level::kInfo);
  }
  void TearDown() override { fs::remove_all(dir_); }

  config::ServerConfig server(std::string proto, int port, bool disabled = false) {
    config::ServerConfig s;
    s.Protocol = std::move(proto);
    s.Bind = "127.0.0.1";
    s.Port = port;
    s.Disabled = disabled;
    return s;
  }
  config::Config cfg(std::vector<config::ServerConfig> servers) {
    config::Config c;
    c.Root = (dir_ / "root").string();
    c.DataDir = (dir_ / "data").string();
    c.Dir = dir_.string();
    c.Servers = std::move(servers);
    return c;
  }
  Result<std::shared_ptr<Server>> start(const config::Config& c) {
    return Server::Start(c, nullptr, log::Logger(log_), factory_.options());
  }

  fs::path dir_;
  std::shared_ptr<log::CaptureHandler> log_;
  fakeFactory factory_;
};

// Waits until cond holds or two seconds passed.
template <typename F>
bool eventually(F cond) {
  // 200 tries 10 ms apart. The extra check after the loop counts a condition that turned true
  // during the last sleep.
  for (int i = 0; i < 200; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

TEST_F(ServerTest, NumbersServersByConfigurationPlace) {
  // Server 0 is disabled and the other two ask for port 0. This shows that indices follow the
  // place in the configuration, with disabled entries still taking a place.
  auto s = start(cfg({server("ftp", freePort(), true), server("ftps", 0), server("sftp", 0)}));
  ASSERT_TRUE(s.ok()) << s.error().message();
  Server& set = **s;

  // The disabled server has no slot content and no "listening" event.
  EXPECT_EQ(set.Addr(0), "");
  EXPECT_EQ(set.Sessions(0), 0);
  // An index past the end also answers an empty address instead of failing.
  EXPECT_EQ(set.Addr(7), "");
  ASSERT_EQ(log_->Count("listening"), 2u);
  auto recs = log_->Records();
  // With server 0 skipped, the first listening record belongs to the FTPS server.
  EXPECT_EQ(log::ValueText(*log::FindAttr(recs[0], "proto")), "ftps");
  EXPECT_EQ(log::ValueText(*log::FindAttr(recs[0], "address")), set.Addr(1));
  EXPECT_THAT(set.Addr(1), ::testing::StartsWith("127.0.0.1:"));
  // The reported address carries the bound port, not the configured 0.
  EXPECT_NE(set.Addr(1), "127.0.0.1:0");
  // Only the FTPS server got a certificate, made in the data folder.
  EXPECT_EQ(factory_.hadCert, (std::vector<bool>{true, false}));
  EXPECT_TRUE(fs::exists(dir_ / "data" / "ftps-cert.pem"));
  // The SFTP host key is also created in the data folder.
  EXPECT_TRUE(fs::exists(dir_ / "data" / "sftp-host-key"));

  // The SFTP connection is made first, yet the list below puts the FTPS session first, by server
  // index.
  platform::Socket a = dialTCP(set.Addr(2));
  platform::Socket b = dialTCP(set.Addr(1));
  ASSERT_TRUE(a.valid());
  ASSERT_TRUE(b.valid());
  ASSERT_TRUE(eventually([&] { return set.SessionList().size() == 2; }));
  auto list = set.SessionList();
  EXPECT_EQ(list[0].Server, 1);
  EXPECT_EQ(list[0].Protocol, "ftps");
  EXPECT_EQ(list[1].Server, 2);
  EXPECT_EQ(list[1].Protocol, "sftp");
  EXPECT_EQ(set.Sessions(1), 1);
  EXPECT_EQ(set.Sessions(2), 1);

  // Clearing the log makes the count below see only what the failed Disconnect calls logged.
  log_->Clear();
  EXPECT_FALSE(set.Disconnect(""));
  EXPECT_FALSE(set.Disconnect("000000000000"));
  EXPECT_EQ(log_->Count("disconnect_forced"), 0u);

  // A forced disconnect logs "disconnect_forced" with proto, remote, user and id. The user "fake"
  // comes from the fake front end's session.
  EXPECT_TRUE(set.Disconnect(list[1].ID));
  const log::Record* r = log_->Find("disconnect_forced");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(log::ValueText(*log::FindAttr(*r, "proto")), "sftp");
  EXPECT_EQ(log::ValueText(*log::FindAttr(*r, "remote")), list[1].Remote);
  EXPECT_EQ(log::ValueText(*log::FindAttr(*r, "user")), "fake");
  EXPECT_EQ(log::ValueText(*log::FindAttr(*r, "id")), list[1].ID);
  // The session leaves the count only when its front end removes it, which happens asynchronously.
  EXPECT_TRUE(eventually([&] { return set.Sessions(2) == 0; }));

  EXPECT_TRUE(set.Stop().ok());
  // A second Stop must also report success.
  EXPECT_TRUE(set.Stop().ok());
}

TEST_F(ServerTest, PortInUseStartsNothing) {
  auto taken = guard::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(taken.ok());
  // The holder keeps the port bound for the whole test, so the SFTP server's listen must fail.
  guard::GuardListener holder(std::move(taken).value(), nullptr, "tcp");
  int first = freePort();
  auto c = cfg({server("ftp", first), server("sftp", holder.Port()), server("ftp", freePort())});

  auto s = start(c);
  ASSERT_FALSE(s.ok());
  // The error message names the failing server's protocol and configured address.
  EXPECT_THAT(s.error().message(),
              ::testing::StartsWith("sftp server on 127.0.0.1:" + std::to_string(holder.Port()) + ": "));
  // The first server was stopped, the third never built.
  ASSERT_EQ(factory_.made.size(), 2u);
  // Binding the first server's port again shows its listener was closed when the start failed.
  auto again = guard::ListenTCP("127.0.0.1:" + std::to_string(first));
  EXPECT_TRUE(again.ok()) << again.error().message();
}

// Startup refusals are checked by message prefix and by error kind. None of the cases may log a
// listening event.
TEST_F(ServerTest, RefusesBadRootAndProtocol) {
  std::ofstream(dir_ / "file") << "x";
  struct Case {
    std::string name;
    std::string root;
    std::string proto;
    std::string want;
    ErrorKind kind;
  };
  std::vector<Case> cases = {
      {"missing root", (dir_ / "nope").string(), "ftp", "root: ", ErrorKind::kNotFound},
      {"root is a file", (dir_ / "file").string(), "ftp", "root: " + (dir_ / "file").string() + " is not a folder",
       ErrorKind::kNotDirectory},
      {"unknown protocol", (dir_ / "root").string(), "gopher", "gopher server on 127.0.0.1:1: unknown protocol \"gopher\"",
       ErrorKind::kInvalidArgument},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Port 1 shows up only in the unknown-protocol message, because every case is refused before
    // any listening event.
    auto c = cfg({server(tc.proto, 1)});
    c.Root = tc.root;
    auto s = start(c);
    ASSERT_FALSE(s.ok());
    EXPECT_THAT(s.error().message(), ::testing::StartsWith(tc.want));
    EXPECT_TRUE(s.error().Is(tc.kind)) << s.error().message();
  }
  EXPECT_EQ(log_->Count("listening"), 0u);
}

TEST_F(ServerTest, BrokenCertificateFailsTheServer) {
  std::ofstream(dir_ / "cert.pem") << "not a certificate";
  std::ofstream(dir_ / "key.pem") << "not a key";
  auto ftps = server("ftps", 0);
  ftps.CertFile = (dir_ / "cert.pem").string();
  ftps.KeyFile = (dir_ / "key.pem").string();
  auto s = start(cfg({server("ftp", 0), ftps}));
  ASSERT_FALSE(s.ok());
  // The message shows the configured port 0, because the certificate is loaded before anything
  // listens.
  EXPECT_THAT(s.error().message(), ::testing::StartsWith("ftps server on 127.0.0.1:0: certificate: "));
  // Only the FTP front end was made; the FTPS one failed before the factory was asked.
  ASSERT_EQ(factory_.made.size(), 1u);
}

TEST_F(ServerTest, ServeFailureGoesOnTheQueue) {
  auto s = start(cfg({server("ftp", 0), server("sftp", 0)}));
  ASSERT_TRUE(s.ok()) << s.error().message();
  Server& set = **s;
  // Makes the fake SFTP server's serving end with an error. The set prefixes the error with the
  // protocol and puts it on the Errors queue.
  factory_.at(1)->Fail(Error::New("accept: boom"));
  // Waits at most five seconds for the error to arrive.
  auto err = set.Errors()->TakeFor(std::chrono::seconds(5));
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message(), "sftp server: accept: boom");
  // The other server goes on.
  platform::Socket fd = dialTCP(set.Addr(0));
  ASSERT_TRUE(fd.valid());
  EXPECT_TRUE(eventually([&] { return set.Sessions(0) == 1; }));
  (void)fd.Close();
  EXPECT_TRUE(set.Stop().ok());
  // A clean stop puts nothing.
  EXPECT_EQ(set.Errors()->Size(), 0u);
}

TEST_F(ServerTest, StopJoinsErrors) {
  // Stop must ask every server, even after one fails, and join the failure messages with newlines
  // in configuration order.
  auto s = start(cfg({server("ftp", 0), server("ftp", 0), server("sftp", 0)}));
  ASSERT_TRUE(s.ok()) << s.error().message();
  factory_.at(0)->SetStopError(Error::New("first would not stop"));
  factory_.at(2)->SetStopError(Error::New("third would not stop"));
  Error err = (*s)->Stop();
  EXPECT_EQ(err.message(), "first would not stop\nthird would not stop");
  // Every server was asked to stop.
  EXPECT_TRUE(factory_.at(1)->stopped());
}

TEST(ErrorQueueTest, NeverBlocksThePutter) {
  // A queue of capacity one. A second Offer reports false at once instead of waiting, and Poll on
  // an empty queue gives nothing.
  ErrorQueue q(1);
  EXPECT_TRUE(q.Offer(Error::New("one")));
  EXPECT_FALSE(q.Offer(Error::New("two")));
  EXPECT_EQ(q.Poll()->message(), "one");
  EXPECT_FALSE(q.Poll().has_value());
  // A stop set while Take waits ends it; an error waiting is taken first.
  std::atomic<bool> stop{false};
  // The thread sets the flag before Wake, so the woken Take sees stop and returns empty.
  std::thread t([&] {
    stop = true;
    q.Wake();
  });
  EXPECT_FALSE(q.Take(stop).has_value());
  t.join();
  EXPECT_TRUE(q.Offer(Error::New("three")));
  EXPECT_EQ(q.Take(stop)->message(), "three");
}

}  // namespace
}  // namespace tb::server
