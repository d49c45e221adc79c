// Tests of the configuration view and of applying an edited record.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "base/crypto.h"
#include "core/fixture.h"
#include "core/manager.h"
#include "platform/password.h"

namespace tb::core {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using server::testing::dialTCP;
using testing::eventually;
using testing::ManagerTest;
using testing::readFile;

// A file with everything the view hides.
const char kSecrets[] =
    "  \"admin\": {\"bind\": \"127.0.0.1\", \"port\": 8099, \"password_hash\": "
    "\"$2a$04$abcdefghijklmnopqrstuu5Ea0d1n0oTmJ6cU0F1Ao6R1qu9.3g2u\"},\n"
    "  \"api_tokens\": [{\"id\": \"0000000a\", \"label\": \"ci\", \"hash\": "
    "\"0000000000000000000000000000000000000000000000000000000000000000\", \"scope\": \"read\", "
    "\"created\": \"2026-01-01T00:00:00Z\"}],\n"
    "  \"hooks\": [{\"url\": \"http://127.0.0.1:9/a\", \"events\": [\"upload\"], \"secret\": \"s3cret\"}],\n";

// Uses the shared manager fixture. Each test calls make, optionally with kSecrets' extra members,
// before using m_.
class ViewTest : public ManagerTest {};

// The view drops everything only the file should hold: admin settings, the data folder, tokens,
// webhook secrets (leaving HasSecret set in their place) and every user password and hash.
TEST_F(ViewTest, ViewHidesWhatOnlyTheFileHolds) {
  make(kSecrets);
  config::Config v = m_->View();
  EXPECT_FALSE(v.Admin.has_value());
  EXPECT_TRUE(v.DataDir.empty());
  EXPECT_TRUE(v.Tokens.empty());
  ASSERT_EQ(v.Hooks.size(), 1u);
  EXPECT_TRUE(v.Hooks[0].HasSecret);
  EXPECT_TRUE(v.Hooks[0].Secret.empty());
  for (const auto& u : v.Users) {
    EXPECT_TRUE(u.Password.empty());
    EXPECT_TRUE(u.PasswordHash.empty());
  }
  // The view carries Security and Log filled in, here with their defaults: 30 days of retention
  // and 200 MB.
  ASSERT_TRUE(v.Security.has_value());
  EXPECT_EQ(v.Security->MaxConnections, config::DefaultSecurity().MaxConnections);
  ASSERT_TRUE(v.Log.has_value());
  EXPECT_TRUE(v.Log->Save);
  EXPECT_EQ(v.Log->RetentionDays, 30);
  EXPECT_EQ(v.Log->MaxMB, 200);
  // The encoded view is checked as text: no webhook secret, no bcrypt-style $2 hash and no
  // api_tokens key, but the has_secret flag is present.
  std::string text = config::Encode(v, true);
  EXPECT_THAT(text, ::testing::Not(HasSubstr("s3cret")));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("$2")));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("api_tokens")));
  EXPECT_THAT(text, HasSubstr("\"has_secret\": true"));
}

// Sending back the unedited view must save once and restore from the saved file everything the
// view hid.
TEST_F(ViewTest, ViewSentBackChangesOnlyPasswordsAndDefaults) {
  make(kSecrets);
  config::Config before = *config::Load(path_);
  ASSERT_TRUE(m_->Apply(m_->View()).ok());
  EXPECT_EQ(capture_->Count("config_saved"), 1u);
  EXPECT_EQ(capture_->Count("stopped"), 0u);  // it was not running

  auto after = config::Load(path_);
  ASSERT_TRUE(after.ok()) << after.error().message();
  EXPECT_EQ(after->Admin->PasswordHash, before.Admin->PasswordHash);
  EXPECT_EQ(after->DataDir, before.DataDir);
  ASSERT_EQ(after->Tokens.size(), 1u);
  EXPECT_EQ(after->Tokens[0].Hash, before.Tokens[0].Hash);
  EXPECT_EQ(after->Hooks[0].Secret, "s3cret");
  EXPECT_TRUE(after->Security.has_value());
  EXPECT_TRUE(after->Log.has_value());
  // alice keeps her hash; bob's plain password became a hash of it.
  EXPECT_EQ(after->Users[0].PasswordHash, before.Users[0].PasswordHash);
  EXPECT_TRUE(after->Users[1].Password.empty());
  // bob's plain password from the fixture is hashed at cost 10, and the plain text is cleared.
  EXPECT_EQ(BcryptCost(after->Users[1].PasswordHash), 10);
  EXPECT_TRUE(platform::BcryptCompare(after->Users[1].PasswordHash, "bob-pw").ok());
  // has_secret exists only in the view; the written file never carries it.
  EXPECT_THAT(readFile(path_), ::testing::Not(HasSubstr("has_secret")));
  EXPECT_FALSE(m_->Status().Running);
}

// Calls merge directly against TEST_Saved, the saved configuration, so each case sees the merge
// result or its exact error without any save. Each case starts from a fresh View, so edits never
// accumulate.
TEST_F(ViewTest, MergeCases) {
  make(kSecrets);
  const config::Config saved = m_->TEST_Saved();
  struct Case {
    std::string name;
    std::function<void(config::Config*)> edit;
    std::string wantErr;  // the merge error, empty: success
    std::function<void(const config::Config&)> check;
  };
  std::vector<Case> cases = {
      {"new account without a password",
       [](config::Config* c) {
         // The copy of alice's entry has an empty password, as the view gives, so only the new
         // name makes it an account that needs one.
         c->Users.push_back(c->Users[0]);
         c->Users.back().Username = "carol";
       },
       "account \"carol\" is new and needs a password", nullptr},
      {"renamed account without a password", [](config::Config* c) { c->Users[0].Username = "alicia"; },
       "account \"alicia\" is new and needs a password", nullptr},
      {"a sent hash is ignored",
       [](config::Config* c) { c->Users[0].PasswordHash = "$2a$10$sentbythepagesentbythepagesentbythepagesentbythepag"; },
       "", [&](const config::Config& r) { EXPECT_EQ(r.Users[0].PasswordHash, saved.Users[0].PasswordHash); }},
      {"a sent hash for a new name",
       [&](config::Config* c) {
         // A hash sent for a new name does not count as a password, because sent hashes are always
         // ignored, so the account is still refused.
         c->Users[0].Username = "dave";
         c->Users[0].PasswordHash = saved.Users[0].PasswordHash;
       },
       "account \"dave\" is new and needs a password", nullptr},
      {"a typed password is hashed", [](config::Config* c) { c->Users[0].Password = "new-pw"; }, "",
       [](const config::Config& r) {
         EXPECT_TRUE(platform::BcryptCompare(r.Users[0].PasswordHash, "new-pw").ok());
         EXPECT_TRUE(r.Users[0].Password.empty());
       }},
      {"a password beyond 72 bytes", [](config::Config* c) { c->Users[1].Password = std::string(73, 'p'); },
       "users[1]: bcrypt: password length exceeds 72 bytes", nullptr},
      {"webhook secret kept by url", [](config::Config*) {}, "",
       [](const config::Config& r) {
         // The secret is carried over from the saved hook with the same URL. The merged record's
         // HasSecret is cleared, since the record now holds the secret itself.
         EXPECT_EQ(r.Hooks[0].Secret, "s3cret");
         EXPECT_FALSE(r.Hooks[0].HasSecret);
       }},
      {"webhook with a new url claims a secret", [](config::Config* c) { c->Hooks[0].URL = "http://127.0.0.1:9/b"; },
       "", [](const config::Config& r) { EXPECT_EQ(r.Hooks[0].Secret, ""); }},
      {"webhook secret dropped", [](config::Config* c) { c->Hooks[0].HasSecret = false; }, "",
       [](const config::Config& r) { EXPECT_EQ(r.Hooks[0].Secret, ""); }},
      {"webhook secret replaced", [](config::Config* c) { c->Hooks[0].Secret = "other"; }, "",
       [](const config::Config& r) { EXPECT_EQ(r.Hooks[0].Secret, "other"); }},
      {"hooks [] removes all", [](config::Config* c) { c->Hooks = config::List<config::HookConfig>::Empty(); }, "",
       [](const config::Config& r) {
         // List::Empty is an explicit empty list and removes every hook. A default List is null,
         // meaning absent, and keeps the saved hooks.
         EXPECT_TRUE(r.Hooks.empty());
         EXPECT_FALSE(r.Hooks.IsNull());
       }},
      {"hooks absent keeps them", [](config::Config* c) { c->Hooks = config::List<config::HookConfig>(); }, "",
       [](const config::Config& r) { EXPECT_EQ(r.Hooks.size(), 1u); }},
      {"sections only the file holds",
       [](config::Config* c) {
         // Admin, DataDir and Tokens come only from the saved file, whatever the edit holds.
         // Security stays absent because the file has none.
         c->Admin = config::AdminConfig{"127.0.0.1", 1, "x"};
         c->DataDir = "/elsewhere";
         c->Tokens.clear();
         c->Security.reset();
       },
       "",
       [&](const config::Config& r) {
         EXPECT_EQ(r.Admin->Port, 8099);
         EXPECT_EQ(r.DataDir, saved.DataDir);
         EXPECT_EQ(r.Tokens.size(), 1u);
         EXPECT_FALSE(r.Security.has_value());  // absent in the file too
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    config::Config edited = m_->View();
    tc.edit(&edited);
    auto r = merge(saved, edited);
    if (!tc.wantErr.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), tc.wantErr);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message();
    if (tc.check) tc.check(*r);
  }
}

// With a session open, each refused apply must leave the file bytes, the running servers and that
// session untouched.
TEST_F(ViewTest, RefusedApplyChangesNothing) {
  make(kSecrets);
  ASSERT_TRUE(m_->Start().ok());
  platform::Socket fd = dialTCP("127.0.0.1:" + std::to_string(ftpPort_));
  ASSERT_TRUE(fd.valid());
  ASSERT_TRUE(eventually([&] { return m_->Sessions().size() == 1; }));
  const std::string file = readFile(path_);

  struct Case {
    std::string name;
    std::function<void(config::Config*)> edit;
    std::string want;
  };
  std::vector<Case> cases = {
      {"two servers on one address", [&](config::Config* c) { c->Servers[1].Port = ftpPort_; c->Servers[1].Protocol = "ftp"; },
       "invalid configuration: servers[1]: 127.0.0.1:" + std::to_string(ftpPort_) + " is used by another server"},
      {"new account without a password",
       [](config::Config* c) {
         c->Users.push_back(c->Users[0]);
         c->Users.back().Username = "carol";
       },
       "invalid configuration: account \"carol\" is new and needs a password"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    config::Config edited = m_->View();
    tc.edit(&edited);
    // Through Apply, a merge refusal gains the invalid configuration prefix that merge alone does
    // not add.
    Error err = m_->Apply(edited);
    ASSERT_FALSE(err.ok());
    EXPECT_TRUE(IsInvalidConfig(err));
    EXPECT_EQ(err.message(), tc.want);
    EXPECT_EQ(readFile(path_), file);
  }
  EXPECT_EQ(capture_->Count("stopped"), 0u);
  EXPECT_EQ(capture_->Count("config_saved"), 0u);
  EXPECT_EQ(m_->Sessions().size(), 1u);
  // The factory still having made only two servers means no refusal restarted anything.
  EXPECT_EQ(factory_.made.size(), 2u);
  (void)fd.Close();
}

// While the servers run, a save restarts only the servers whose own entry
// changed and closes only their sessions and those of changed accounts; the
// preview foretells exactly that, and the counters go on.
TEST_F(ViewTest, ApplyWhileRunningChangesOnlyWhatChanged) {
  // The key text for the key cases. The two edits differ only in the comment after it and the
  // spacing before that comment.
  static constexpr char kKey[] = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIEcV4ijYLxF28GndVqnmtBiHUQFTy8zXWZUtOYEL58K5";
  make();
  ASSERT_TRUE(m_->Start().ok());
  const auto since = m_->Stats().Since;
  // The fake servers' sessions all belong to "fake".
  config::Config start = m_->View();
  config::UserConfig fakeUser;
  fakeUser.Username = "fake";
  fakeUser.Password = "fake-pw";
  fakeUser.Home = ".";
  start.Users.push_back(fakeUser);
  Applied added;
  // Adding the account the fake sessions use. No sessions are open yet, so nothing restarts or
  // closes.
  ASSERT_TRUE(m_->Apply(start, &added).ok());
  EXPECT_TRUE(added.Restarted.empty());
  EXPECT_TRUE(added.Closed.empty());
  // A free port for the SFTP case. root2 is created so that the root case points at a folder that
  // exists.
  const int newPort = server::testing::freePort();
  testing::fs::create_directories(dir_ / "root2");

  struct Case {
    std::string name;
    std::function<void(config::Config*)> edit;
    std::vector<std::string> restarted;
    std::vector<int64_t> closedServers;  // by number before the save
  };
  // Expected results are the server names in Restarted and the server numbers whose sessions
  // close. A security limit, a webhook or another account's password touch neither. A port change
  // restarts only SFTP #2 and closes its session. fake's permissions or keys close both sessions
  // without a restart. A key that differs only in comment and spacing changes nothing. The root
  // restarts both servers.
  const std::vector<Case> cases = {
      {"a security limit", [](config::Config* c) { c->Security->MaxConnectionsPerIP = 3; }, {}, {}},
      {"a webhook",
       [](config::Config* c) {
         config::HookConfig h;
         h.URL = "http://127.0.0.1:9/h";
         h.Disabled = true;
         c->Hooks.push_back(h);
       },
       {}, {}},
      {"another account's password", [](config::Config* c) { c->Users[1].Password = "new-bob-pw"; }, {}, {}},
      {"the SFTP server's port", [&](config::Config* c) { c->Servers[1].Port = newPort; }, {"SFTP #2"}, {1}},
      {"the sessions' account's permissions",
       [](config::Config* c) { c->Users[2].Permissions = config::List<std::string>({"read"}); }, {}, {0, 1}},
      {"a key for the sessions' account",
       [](config::Config* c) { c->Users[2].PublicKeys = config::List<std::string>(std::vector<std::string>{std::string(kKey) + " laptop"}); },
       {},
       {0, 1}},
      {"only that key's comment",
       [](config::Config* c) { c->Users[2].PublicKeys = config::List<std::string>(std::vector<std::string>{std::string(kKey) + "  desk"}); },
       {},
       {}},
      {"the root", [&](config::Config* c) { c->Root = (dir_ / "root2").string(); }, {"FTP #1", "SFTP #2"}, {0, 1}},
  };
  // Each case waits for the previous case's sessions to end, then opens one session on each
  // server, so session Server numbers 0 and 1 index fds.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Status st = m_->Status();
    ASSERT_TRUE(st.Running);
    ASSERT_TRUE(eventually([&] { return m_->Sessions().empty(); }));
    platform::Socket fds[2] = {dialTCP(st.Servers[0].Address), dialTCP(st.Servers[1].Address)};
    ASSERT_TRUE(fds[0].valid());
    ASSERT_TRUE(fds[1].valid());
    ASSERT_TRUE(eventually([&] { return m_->Sessions().size() == 2; }));
    const auto before = m_->Sessions();
    // Clearing the capture makes the log counts below apply to this case alone.
    capture_->Clear();

    config::Config edited = m_->View();
    tc.edit(&edited);
    // Preview runs on the same edit before Apply, and its restarts and closed servers must match
    // what Apply then does.
    auto preview = m_->Preview(edited);
    ASSERT_TRUE(preview.ok()) << preview.error().message();
    Applied a;
    ASSERT_TRUE(m_->Apply(edited, &a).ok());
    EXPECT_EQ(a.Restarted, tc.restarted);
    EXPECT_EQ(preview->Restarted, a.Restarted);
    std::vector<int64_t> closed, foretold;
    for (const auto& s : a.Closed) closed.push_back(s.Server);
    for (const auto& s : preview->Closed) foretold.push_back(s.Server);
    // Sorted because closed sessions come in no fixed order.
    std::sort(closed.begin(), closed.end());
    std::sort(foretold.begin(), foretold.end());
    EXPECT_EQ(closed, tc.closedServers);
    EXPECT_EQ(foretold, tc.closedServers);

    // A closed session's socket reads end of stream, returning 0 bytes; a kept session is still
    // listed under its old ID.
    for (const auto& s : before) {
      const bool gone = std::find(closed.begin(), closed.end(), s.Server) != closed.end();
      platform::Socket& fd = fds[s.Server];
      if (gone) {
        char c;
        EXPECT_EQ(server::testing::recvSome(fd, &c, 1), 0) << s.Server;
      } else {
        auto now = m_->Sessions();
        EXPECT_TRUE(std::any_of(now.begin(), now.end(), [&](const session::Info& x) { return x.ID == s.ID; }))
            << s.Server;
      }
    }
    // The servers that restart say so; a server closes sessions of a
    // changed account as the administrator's disconnect does.
    EXPECT_EQ(capture_->Count("stopped"), tc.restarted.size());
    EXPECT_EQ(capture_->Count("listening"), tc.restarted.size());
    // With a restart, sessions end because the server stops, so no disconnect_forced events are
    // logged; without one, each closed session logs one.
    EXPECT_EQ(capture_->Count("disconnect_forced"), tc.restarted.empty() ? closed.size() : 0u);
    EXPECT_EQ(capture_->Count("config_saved"), 1u);
    for (auto& fd : fds) (void)fd.Close();
  }
  // The SFTP server listens on its new port; the counters never restarted.
  EXPECT_EQ(m_->Status().Servers[1].Address, "127.0.0.1:" + std::to_string(newPort));
  EXPECT_EQ(m_->Stats().Since, since);
  EXPECT_EQ(m_->TEST_Effective().Security->MaxConnectionsPerIP, 3);
  EXPECT_EQ(config::Load(path_)->Security->MaxConnectionsPerIP, 3);
}

// Apply succeeds once the file is saved, even though the restart with a missing root fails. The
// failure shows instead in Status and in one start_failed event.
TEST_F(ViewTest, ApplyRestartFailureIsNotAnApplyError) {
  make();
  ASSERT_TRUE(m_->Start().ok());
  config::Config edited = m_->View();
  edited.Root = (dir_ / "missing").string();
  ASSERT_TRUE(m_->Apply(edited).ok());
  Status st = m_->Status();
  EXPECT_FALSE(st.Running);
  EXPECT_THAT(st.Error, StartsWith("root: "));
  EXPECT_EQ(capture_->Count("start_failed"), 1u);
}

// Applying while stopped saves the file but starts no server.
TEST_F(ViewTest, ApplyWhileStoppedStaysStopped) {
  make();
  ASSERT_TRUE(m_->Apply(m_->View()).ok());
  EXPECT_FALSE(m_->Status().Running);
  EXPECT_EQ(capture_->Count("listening"), 0u);
  EXPECT_EQ(capture_->Count("config_saved"), 1u);
}

// A save that fails leaves the running servers alone: nothing is stopped and no new server is
// made.
TEST_F(ViewTest, UnsavableApplyLeavesServersRunning) {
  make();
  ASSERT_TRUE(m_->Start().ok());
  // The file's folder is replaced by a file: nothing can be written there.
  std::string moved = dir_.string() + "-moved";
  testing::fs::rename(dir_, moved);
  std::ofstream(dir_) << "not a folder";
  Error err = m_->Apply(m_->View());
  // The folder is restored before any assertion, because a failed ASSERT returns at once and would
  // otherwise leave the file in its place.
  testing::fs::remove(dir_);
  testing::fs::rename(moved, dir_);
  ASSERT_FALSE(err.ok());
  EXPECT_THAT(err.message(), StartsWith("saving configuration: "));
  EXPECT_FALSE(IsInvalidConfig(err));
  EXPECT_TRUE(m_->Status().Running);
  EXPECT_EQ(capture_->Count("stopped"), 0u);
  EXPECT_EQ(factory_.made.size(), 2u);
  EXPECT_FALSE(fake(0)->stopped());
}

}  // namespace
}  // namespace tb::core
