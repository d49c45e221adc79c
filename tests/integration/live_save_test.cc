// Saving the configuration through the administration API while clients
// work: long downloads over FTP and SFTP (scripts/live_client.py, ftplib
// and paramiko) go on byte-exact across saves that edit a webhook, add an
// account and move a different server to another port; that server
// restarts alone and listens on its new port; a session of an account
// whose password changed is closed; a ban and the counters survive.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "base/crypto.h"
#include "integration/daemon.h"
#include "integration/fixture.h"

namespace tb::integration {
namespace {

using cmd::testing::TempDir;
using cmd::testing::WriteFile;
using json = nlohmann::json;

// The attributes of the JSON event lines named event.
std::vector<json> events(Daemon& d, const std::string& event) {
  std::vector<json> out;
  for (const auto& line : d.Lines()) {
    json j = json::parse(line, nullptr, false);
    if (j.is_object() && j.value("msg", "") == event) out.push_back(j);
  }
  return out;
}

class LiveSave {
 public:
  explicit LiveSave(int adminPort) : base_("http://127.0.0.1:" + std::to_string(adminPort)) {}

  bool signIn(const std::string& jar) {
    jar_ = jar;
    Ran r = Curl({"-f", "-c", jar_, "-H", "Content-Type: application/json", "-d",
                  std::string("{\"password\":\"") + kAdminPassword + "\"}", base_ + "/api/login"});
    return r.status == 0;
  }
  json get(const std::string& path) {
    Ran r = Curl({"-f", "-b", jar_, base_ + path});
    return r.status == 0 ? json::parse(r.out, nullptr, false) : json();
  }
  // Saves the configuration as edited; the answer, or an error text.
  json save(const std::function<void(json&)>& edit) {
    json cfg = get("/api/config");
    edit(cfg);
    Ran r = Curl({"-b", jar_, "-X", "PUT", "-H", "Content-Type: application/json", "--data-binary", cfg.dump(),
                  base_ + "/api/config"});
    json ans = json::parse(r.out, nullptr, false);
    return ans.is_object() ? ans : json{{"error", r.err + r.out}};
  }
  // The live sessions of the dashboard.
  json sessions() {
    json d = get("/api/dashboard");
    return d.is_object() ? d["sessions"] : json::array();
  }

 private:
  const std::string base_;
  std::string jar_;
};

std::future<Ran> client(std::vector<std::string> args) {
  args.insert(args.begin(), {"/usr/bin/python3", SourceDir() + "/tests/integration/scripts/live_client.py"});
  return std::async(std::launch::async, [args] { return RunTool(args); });
}

json lastJson(const Ran& r) {
  json j = json::parse(r.out, nullptr, false);
  return j.is_object() ? j : json{{"error", r.out + r.err}};
}

TEST(LiveSaveTest, SavesLeaveUnconcernedSessionsAlone) {
  TempDir dir;
  const int ftp = FreePort(), sftp = FreePort(), other = FreePort(), moved = FreePort();
  AdminSpec admin{"127.0.0.1", FreePort()};
  WriteConfig(dir, {{"ftp", ftp}, {"sftp", sftp}, {"ftp", other}}, &admin);
  // bob's password is to change; two wrong passwords ban an address.
  {
    json cfg = json::parse(cmd::testing::ReadFile(dir.File("tarnbay.json")));
    cfg["users"].push_back({{"username", "bob"}, {"password", "bob-pw-1"}, {"home", "alice"},
                            {"permissions", {"read", "list"}}});
    cfg["security"] = {{"max_login_failures", 2}, {"ban_minutes", 30}};
    WriteFile(dir.File("tarnbay.json"), cfg.dump(2));
  }
  // 16 MiB that no simple pattern reproduces by chance.
  std::string big(16 << 20, '\0');
  std::mt19937_64 rng(23);
  for (auto& c : big) c = static_cast<char>(rng());
  WriteFile(dir.File("share/alice/big.bin"), big);
  const std::string want = Sha256Hex(big);

  Daemon d({"run"}, dir.path());
  ASSERT_TRUE(d.WaitEvent("admin_listening")) << d.Err();
  LiveSave api(admin.port);
  ASSERT_TRUE(api.signIn(dir.File("cookies")));

  // An address banned before the saves.
  for (int i = 0; i < 2; ++i) {
    (void)Curl({"--interface", "127.0.0.2", "-u", "alice:wrong", "ftp://127.0.0.1:" + std::to_string(ftp) + "/"});
  }
  ASSERT_TRUE(d.WaitEvent("blocked"));

  const std::string hold = dir.File("hold");
  WriteFile(hold, "");
  auto ftpDown = client({"download", "ftp", std::to_string(ftp), kUser, kPassword, "big.bin", hold});
  auto sftpDown = client({"download", "sftp", std::to_string(sftp), kUser, kPassword, "big.bin", hold});
  auto bobIdle = client({"idle", "ftp", std::to_string(ftp), "bob", "bob-pw-1"});
  // Both downloads are under way and bob is signed in.
  std::map<std::string, std::string> ids;  // "ftp alice", "sftp alice", "ftp bob" -> session id
  ASSERT_TRUE(Eventually([&] {
    ids.clear();
    for (const auto& s : api.sessions()) {
      const std::string key = s.value("protocol", "") + " " + s.value("user", "");
      if (s.value("user", "") == "bob" || s.value("transfers", 0) > 0) ids[key] = s.value("id", "");
    }
    return ids.size() == 3;
  })) << api.sessions().dump();
  const json since = api.get("/api/dashboard")["stats"]["since"];

  struct Case {
    std::string name;
    std::function<void(json&)> edit;
    std::vector<std::string> restarted;
    std::vector<std::string> closedUsers;
  };
  const std::vector<Case> cases = {
      {"a webhook",
       [](json& c) {
         c["hooks"] = {{{"url", "http://127.0.0.1:9/hook"}, {"events", {"config_saved"}}}};
       },
       {}, {}},
      {"a new account",
       [](json& c) {
         c["users"].push_back(
             {{"username", "carol"}, {"password", "carol-pw-1"}, {"home", "alice"}, {"permissions", {"read", "list"}}});
       },
       {}, {}},
      {"another server's port", [&](json& c) { c["servers"][2]["port"] = moved; }, {"FTP #3"}, {}},
      {"bob's password",
       [](json& c) {
         for (auto& u : c["users"]) {
           if (u["username"] == "bob") u["password"] = "bob-pw-2";
         }
       },
       {}, {"bob"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    json ans = api.save(tc.edit);
    ASSERT_FALSE(ans.contains("error")) << ans.dump();
    EXPECT_EQ(ans.value("restarted", std::vector<std::string>{}), tc.restarted) << ans.dump();
    std::vector<std::string> closed;
    for (const auto& s : ans.value("closed", json::array())) closed.push_back(s.value("user", ""));
    EXPECT_EQ(closed, tc.closedUsers) << ans.dump();
    // alice's downloads are the same sessions, still transferring.
    json now = api.sessions();
    for (const std::string key : {"ftp alice", "sftp alice"}) {
      bool live = false;
      for (const auto& s : now) live = live || (s.value("id", "") == ids[key] && s.value("transfers", 0) > 0);
      EXPECT_TRUE(live) << key << " " << now.dump();
    }
  }

  // The moved server alone stopped and listens on its new port, for the
  // accounts as they are now.
  const std::string otherAddr = "127.0.0.1:" + std::to_string(other);
  const std::string movedAddr = "127.0.0.1:" + std::to_string(moved);
  ASSERT_TRUE(Eventually([&] {
    for (const auto& e : events(d, "listening")) {
      if (e.value("address", "") == movedAddr) return true;
    }
    return false;
  }));
  EXPECT_EQ(events(d, "listening").size(), 4u);
  std::vector<json> stopped = events(d, "stopped");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0].value("proto", ""), "ftp");
  EXPECT_EQ(stopped[0].value("address", ""), otherAddr);
  Ran r = Curl({"-u", "carol:carol-pw-1", "ftp://" + movedAddr + "/"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("big.bin"), std::string::npos) << r.out;

  // bob's session was closed as the administrator's disconnect closes one;
  // his new password works.
  const Ran bob = bobIdle.get();
  EXPECT_TRUE(lastJson(bob).contains("closed")) << bob.out << bob.err;
  std::vector<json> forced = events(d, "disconnect_forced");
  ASSERT_EQ(forced.size(), 1u);
  EXPECT_EQ(forced[0].value("user", ""), "bob");
  EXPECT_EQ(forced[0].value("id", ""), ids["ftp bob"]);
  EXPECT_EQ(Curl({"-u", "bob:bob-pw-2", "ftp://127.0.0.1:" + std::to_string(ftp) + "/"}).status, 0);

  // The ban holds, and the counters never started again.
  json blocked = api.get("/api/blocked")["blocked"];
  ASSERT_EQ(blocked.size(), 1u) << blocked.dump();
  EXPECT_EQ(blocked[0].value("address", ""), "127.0.0.2");
  EXPECT_NE(Curl({"--interface", "127.0.0.2", "-u", std::string(kUser) + ":" + kPassword,
                  "ftp://127.0.0.1:" + std::to_string(ftp) + "/"})
                .status,
            0);
  EXPECT_EQ(api.get("/api/dashboard")["stats"]["since"], since);

  // Let the downloads finish: every byte arrived, in order.
  std::remove(hold.c_str());
  for (auto* f : {&ftpDown, &sftpDown}) {
    const Ran ran = f->get();
    const json got = lastJson(ran);
    EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
    EXPECT_EQ(got.value("bytes", 0), static_cast<int64_t>(big.size())) << got.dump();
    EXPECT_EQ(got.value("sha256", ""), want) << got.dump();
  }
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(), 0);
}

}  // namespace
}  // namespace tb::integration
