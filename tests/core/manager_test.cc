// Tests of the manager's lifecycle: start and stop as one, the failure
// watcher, status, sessions and the activity log settings.
#include "core/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <mutex>

#include "core/fixture.h"
#include "core/json.h"
#include "guard/listener.h"

namespace tb::core {
namespace {

using ::testing::HasSubstr;
using testing::eventually;
using testing::ManagerTest;
using server::testing::dialTCP;

TEST_F(ManagerTest, StatusWhileStoppedListsConfiguredServers) {
  make();
  Status st = m_->Status();
  EXPECT_FALSE(st.Running);
  EXPECT_FALSE(st.Since.has_value());
  auto j = ToJson(st);
  EXPECT_EQ(j["version"], "1.0.0");
  EXPECT_FALSE(j.contains("since"));
  EXPECT_FALSE(j.contains("error"));
  ASSERT_EQ(j["servers"].size(), 3u);
  EXPECT_EQ(DumpJson(j["servers"][0]), R"({"protocol":"ftp","address":"127.0.0.1:)" + std::to_string(ftpPort_) +
                                           R"(","running":false,"disabled":false,"sessions":0})");
  EXPECT_EQ(j["servers"][2]["disabled"], true);
  EXPECT_EQ(j["servers"][2]["address"], "127.0.0.1:1");
  EXPECT_TRUE(m_->Sessions().empty());
  EXPECT_FALSE(m_->Disconnect("anything"));
}

TEST_F(ManagerTest, StartAndStopAreIdempotent) {
  make();
  ASSERT_TRUE(m_->Start().ok());
  ASSERT_TRUE(m_->Start().ok());
  EXPECT_EQ(capture_->Count("listening"), 2u);
  EXPECT_EQ(factory_.made.size(), 2u);

  platform::Socket fd = dialTCP("127.0.0.1:" + std::to_string(sftpPort_));
  ASSERT_TRUE(fd.valid());
  ASSERT_TRUE(eventually([&] { return m_->Sessions().size() == 1; }));
  auto sessions = m_->Sessions();
  EXPECT_EQ(sessions[0].Server, 1);

  Status st = m_->Status();
  EXPECT_TRUE(st.Running);
  EXPECT_TRUE(st.Since.has_value());
  EXPECT_EQ(st.Servers[1].Sessions, 1);
  EXPECT_TRUE(st.Servers[1].Running);
  EXPECT_FALSE(st.Servers[2].Running);
  EXPECT_EQ(st.Servers[1].Address, fake(1)->Addr());

  EXPECT_TRUE(m_->Disconnect(sessions[0].ID));
  EXPECT_EQ(capture_->Count("disconnect_forced"), 1u);
  EXPECT_TRUE(eventually([&] { return m_->Sessions().empty(); }));

  ASSERT_TRUE(m_->Stop().ok());
  EXPECT_EQ(capture_->Count("stopped"), 1u);
  ASSERT_TRUE(m_->Stop().ok());
  EXPECT_EQ(capture_->Count("stopped"), 1u);
  EXPECT_FALSE(m_->Status().Running);
  (void)fd.Close();

  // A new start builds a fresh set.
  ASSERT_TRUE(m_->Start().ok());
  EXPECT_EQ(factory_.made.size(), 4u);
}

TEST_F(ManagerTest, PortInUseIsReportedThreeWays) {
  make();
  auto holder = guard::ListenTCP("127.0.0.1:" + std::to_string(sftpPort_));
  ASSERT_TRUE(holder.ok()) << holder.error().message();
  Error err = m_->Start();
  ASSERT_FALSE(err.ok());
  EXPECT_THAT(err.message(), ::testing::StartsWith("sftp server on 127.0.0.1:" + std::to_string(sftpPort_) + ": "));
  Status st = m_->Status();
  EXPECT_FALSE(st.Running);
  EXPECT_EQ(st.Error, err.message());
  const log::Record* r = capture_->Find("start_failed");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->level, log::Level::kError);
  EXPECT_EQ(log::ValueText(*log::FindAttr(*r, "error")), err.message());
  // Nothing runs: the first server's port is free again, and Stop logs
  // nothing.
  EXPECT_TRUE(guard::ListenTCP("127.0.0.1:" + std::to_string(ftpPort_)).ok());
  EXPECT_TRUE(m_->Stop().ok());
  EXPECT_EQ(capture_->Count("stopped"), 0u);
}

TEST_F(ManagerTest, ServerFailureWhileRunning) {
  make();
  ASSERT_TRUE(m_->Start().ok());
  fake(0)->Fail(Error::New("accept: broken"));
  auto err = m_->Failed()->TakeFor(std::chrono::seconds(5));
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message(), "ftp server: accept: broken");
  const log::Record* r = capture_->Find("server_failed");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(log::ValueText(*log::FindAttr(*r, "error")), "ftp server: accept: broken");
  ASSERT_TRUE(eventually([&] { return !m_->Status().Error.empty(); }));
  Status st = m_->Status();
  EXPECT_TRUE(st.Running);
  EXPECT_EQ(st.Error, "ftp server: accept: broken");

  // Only the first failure of a set is watched.
  fake(1)->Fail(Error::New("accept: broken too"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(capture_->Count("server_failed"), 1u);
  EXPECT_EQ(m_->Failed()->Size(), 0u);
  EXPECT_EQ(m_->Status().Error, "ftp server: accept: broken");

  ASSERT_TRUE(m_->Stop().ok());
  EXPECT_EQ(m_->Status().Error, "");
  EXPECT_FALSE(ToJson(m_->Status()).contains("error"));
}

TEST_F(ManagerTest, StopErrorIsReturnedAndTheSetForgotten) {
  make();
  ASSERT_TRUE(m_->Start().ok());
  fake(1)->SetStopError(Error::New("would not stop"));
  EXPECT_EQ(m_->Stop().message(), "would not stop");
  EXPECT_EQ(capture_->Count("stopped"), 1u);
  EXPECT_FALSE(m_->Status().Running);
  EXPECT_TRUE(m_->Start().ok());
}

// A stopped set whose clients are still ending (as an FTP server's may)
// goes away off the manager's lock: the manager answers and starts again
// meanwhile, and Close waits for it.
TEST_F(ManagerTest, StoppedSetEndsWithoutHoldingTheManager) {
  using namespace std::chrono_literals;
  make();
  ASSERT_TRUE(m_->Start().ok());
  std::promise<void> release;
  fake(0)->HoldDestruction(release.get_future().share());
  // Released on every way out, so that a failed check cannot hang the test.
  std::once_flag once;
  auto releaseNow = [&] { std::call_once(once, [&] { release.set_value(); }); };
  struct AtExit {
    std::function<void()> f;
    ~AtExit() { f(); }
  } atExit{releaseNow};
  auto stopped = std::async(std::launch::async, [&] { return m_->Stop(); });
  ASSERT_EQ(stopped.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(stopped.get().ok());
  EXPECT_FALSE(m_->Status().Running);
  ASSERT_TRUE(m_->Start().ok());
  ASSERT_TRUE(m_->Stop().ok());

  auto closed = std::async(std::launch::async, [&] { m_->Close(); });
  EXPECT_EQ(closed.wait_for(200ms), std::future_status::timeout);
  releaseNow();
  EXPECT_EQ(closed.wait_for(5s), std::future_status::ready);
}

TEST_F(ManagerTest, ActivityLogFilesFollowTheLogSection) {
  struct Case {
    std::string name;
    std::string extra;
    bool files;
  };
  for (const Case& tc : std::vector<Case>{
           {"defaults", "", true},
           {"save off", "  \"log\": {\"save\": false, \"retention_days\": 30, \"max_mb\": 200},\n", false},
       }) {
    SCOPED_TRACE(tc.name);
    TearDown();
    SetUp();
    make(tc.extra);
    log_.Info("something");
    EXPECT_EQ(testing::fs::exists(dir_ / "data" / "logs"), tc.files);
    EXPECT_EQ(capture_->Count("log_not_saved"), 0u);
  }
  auto run = m_->TEST_Effective();
  ASSERT_TRUE(run.Security.has_value());
  EXPECT_EQ(run.Security->MaxConnections, config::DefaultSecurity().MaxConnections);
}

TEST_F(ManagerTest, LogFolderTroubleIsLogged) {
  // The data folder is a file: the log folder cannot be made.
  std::ofstream(dir_ / "data") << "x";
  make();
  const log::Record* r = capture_->Find("log_not_saved");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->level, log::Level::kError);
}

TEST_F(ManagerTest, StatisticsCountFromEachStart) {
  make("  \"log\": {\"save\": false},\n");
  log_.Info("upload", {log::Str("proto", "ftp"), log::Str("user", "alice"), log::Str("path", "/a"),
                       log::Int("bytes", 1000)});
  log_.Info("download", {log::Str("path", "/a"), log::Uint("bytes", 250)});
  log_.Warn("upload_failed", {log::Str("path", "/b"), log::Int("bytes", 500)});
  log_.Info("login", {log::Str("user", "alice")});
  Stats st = m_->Stats();
  EXPECT_FALSE(st.Since.has_value());
  EXPECT_EQ(st.Uploads, 1);
  EXPECT_EQ(st.BytesUp, 1000);
  EXPECT_EQ(st.Downloads, 1);
  EXPECT_EQ(st.BytesDown, 250);
  EXPECT_EQ(st.Failures, 1);
  EXPECT_FALSE(ToJson(st).contains("since"));

  ASSERT_TRUE(m_->Start().ok());
  st = m_->Stats();
  ASSERT_TRUE(st.Since.has_value());
  EXPECT_EQ(st.Uploads, 0);
  EXPECT_EQ(st.BytesUp, 0);
  EXPECT_EQ(st.Failures, 0);
  EXPECT_EQ(ToJson(st)["since"], FormatRfc3339(*m_->Status().Since));

  // Saving a configuration that restarts nothing goes on counting; a stop
  // and a start count again.
  log_.Info("upload", {log::Int("bytes", 7)});
  EXPECT_EQ(m_->Stats().Uploads, 1);
  ASSERT_TRUE(m_->Apply(m_->View()).ok());
  EXPECT_EQ(m_->Stats().Uploads, 1);
  EXPECT_TRUE(m_->Stats().Since.has_value());
  ASSERT_TRUE(m_->Stop().ok());
  ASSERT_TRUE(m_->Start().ok());
  EXPECT_EQ(m_->Stats().Uploads, 0);
}

TEST_F(ManagerTest, RecentFilesAreTheNewestFileEvents) {
  make("  \"log\": {\"save\": false},\n");
  EXPECT_TRUE(m_->RecentFiles().empty());
  for (int i = 0; i < 35; ++i) log_.Info("upload", {log::Str("path", "/f" + std::to_string(i)), log::Int("bytes", i)});
  log_.Info("delete", {log::Str("proto", "sftp"), log::Str("user", "bob"), log::Str("path", "/gone")});
  log_.Info("rename", {log::Str("path", "/old"), log::Str("target", "/new")});
  log_.Warn("upload_failed", {log::Str("path", "/x")});
  log_.Warn("denied", {log::Str("path", "/y")});
  log_.Info("login", {log::Str("user", "bob")});

  auto files = m_->RecentFiles();
  ASSERT_EQ(files.size(), 30u);
  EXPECT_EQ(files[0].Event, "rename");
  EXPECT_EQ(files[1].Event, "delete");
  EXPECT_EQ(files[2].Path, "/f34");
  EXPECT_EQ(files[29].Path, "/f7");
  auto j = ToJson(files);
  EXPECT_EQ(j[0]["target"], "/new");
  EXPECT_EQ(j[0]["path"], "/old");
  EXPECT_FALSE(j[1].contains("bytes"));
  EXPECT_FALSE(j[1].contains("target"));
  EXPECT_EQ(j[1]["protocol"], "sftp");
  EXPECT_EQ(j[1]["user"], "bob");
  EXPECT_EQ(j[2]["bytes"], 34);
}

// The API's objects carry their keys in the documented order, with the
// optional ones left out when empty.
TEST(JsonTest, RecordsKeepTheirKeyOrder) {
  const Timestamp t{SysTime(std::chrono::seconds(1'800'000'000)), 0};
  const std::string ts = R"(")" + FormatRfc3339(t) + R"(")";
  Status running;
  running.Running = true;
  running.Since = t;
  running.Error = "ftp server: accept: broken";
  running.Servers.push_back(ServerStatus{"sftp", "127.0.0.1:2222", true, false, 3});
  Stats counted{t, 1, 2, 3, 4, 5};
  FileEvent renamed{t, "rename", "ftp", "alice", "/a", "/b", 0};
  FileEvent uploaded{t, "upload", "", "", "/up", "", 12};
  TokenInfo used{"0000000a", "ci", "read", t, t};
  struct Case {
    std::string name;
    Json j;
    std::string want;
  };
  for (const Case& tc : std::vector<Case>{
           {"status while running", ToJson(running),
            R"({"version":"1.0.0","running":true,"since":)" + ts +
                R"(,"error":"ftp server: accept: broken","servers":[{"protocol":"sftp","address":"127.0.0.1:2222",)"
                R"("running":true,"disabled":false,"sessions":3}]})"},
           {"status while stopped", ToJson(Status{}), R"({"version":"1.0.0","running":false,"servers":[]})"},
           {"stats while running", ToJson(counted),
            R"({"since":)" + ts + R"(,"uploads":1,"downloads":2,"bytes_up":3,"bytes_down":4,"failures":5})"},
           {"stats while stopped", ToJson(Stats{}),
            R"({"uploads":0,"downloads":0,"bytes_up":0,"bytes_down":0,"failures":0})"},
           {"rename", ToJson(renamed),
            R"({"time":)" + ts + R"(,"event":"rename","protocol":"ftp","user":"alice","path":"/a","target":"/b"})"},
           {"upload", ToJson(uploaded), R"({"time":)" + ts + R"(,"event":"upload","path":"/up","bytes":12})"},
           {"no files", ToJson(std::vector<FileEvent>{}), "[]"},
           {"token", ToJson(used),
            R"({"id":"0000000a","label":"ci","scope":"read","created":)" + ts + R"(,"last_used":)" + ts + "}"},
           {"no tokens", ToJson(std::vector<TokenInfo>{}), "[]"},
       }) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(DumpJson(tc.j), tc.want);
  }
}

TEST(AttrTest, ValuesOfEveryKind) {
  auto attrs = logbuf::Attrs::FromLogged(std::vector<log::Attr>{
      log::Int("int", -5), log::Uint("uint", 18), log::Float("float", -2.9), log::Float("huge", 1e300),
      {"number", log::Value::Number("42")}, {"fraction", log::Value::Number("3.75")},
      log::Str("text", "hello"), log::Bool("bool", true), log::Str("digits", "12")});
  struct Case {
    std::string key;
    int64_t i;
    std::string s;
  };
  for (const Case& tc : std::vector<Case>{{"int", -5, ""},
                                          {"uint", 18, ""},
                                          {"float", -2, ""},
                                          {"huge", 0, ""},
                                          {"number", 42, ""},
                                          {"fraction", 3, ""},
                                          {"text", 0, "hello"},
                                          {"bool", 0, ""},
                                          {"digits", 0, "12"},
                                          {"missing", 0, ""}}) {
    SCOPED_TRACE(tc.key);
    EXPECT_EQ(attrInt(attrs, tc.key), tc.i);
    EXPECT_EQ(attrString(attrs, tc.key), tc.s);
  }
}

}  // namespace
}  // namespace tb::core
