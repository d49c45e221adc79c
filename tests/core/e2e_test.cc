// The manager with the program's own FTP and SFTP front ends, driven by
// curl and a raw connection.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "core/fixture.h"
#include "core/manager.h"
#include "platform/password.h"

namespace tb::core {
namespace {

using server::testing::dialTCP;
using testing::eventually;
using testing::ManagerTest;

int run(const std::string& cmd) { return std::system(cmd.c_str()); }

TEST_F(ManagerTest, RealFrontEndsEndToEnd) {
  const std::string hash = *platform::BcryptHash("alice-pw", 4);
  std::ofstream(path_) << "{\n  \"root\": \"" << (dir_ / "root").string() << "\",\n  \"data_dir\": \""
                       << (dir_ / "data").string() << "\",\n  \"log\": {\"save\": false},\n"
                       << "  \"servers\": [\n    {\"protocol\": \"ftp\", \"bind\": \"127.0.0.1\", \"port\": " << ftpPort_
                       << "},\n    {\"protocol\": \"sftp\", \"bind\": \"127.0.0.1\", \"port\": " << sftpPort_
                       << "}\n  ],\n  \"users\": [{\"username\": \"alice\", \"password_hash\": \"" << hash
                       << "\", \"home\": \".\", \"permissions\": [\"read\", \"write\", \"delete\", \"list\"]}]\n}\n";
  auto cfg = config::Load(path_);
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  m_ = Manager::New(path_, std::move(cfg).value(), log_);
  m_->KeepLogs(buffer_);
  ASSERT_TRUE(m_->Start().ok()) << m_->Status().Error;

  std::ofstream(dir_ / "local.txt") << "twelve bytes";
  const std::string ftp = "ftp://alice:alice-pw@127.0.0.1:" + std::to_string(ftpPort_);
  const std::string sftp = "sftp://alice:alice-pw@127.0.0.1:" + std::to_string(sftpPort_);
  ASSERT_EQ(run("curl -s -S --max-time 30 -T " + (dir_ / "local.txt").string() + " " + ftp + "/up.txt"), 0);
  ASSERT_EQ(run("curl -s -S --max-time 30 -k -o " + (dir_ / "back.txt").string() + " " + sftp + "/up.txt"), 0);
  EXPECT_EQ(testing::readFile(dir_ / "back.txt"), "twelve bytes");

  ASSERT_TRUE(eventually([&] { return m_->Stats().Downloads == 1; }));
  Stats st = m_->Stats();
  EXPECT_EQ(st.Uploads, 1);
  EXPECT_EQ(st.BytesUp, 12);
  EXPECT_EQ(st.BytesDown, 12);
  auto files = m_->RecentFiles();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].Event, "download");
  EXPECT_EQ(files[0].Protocol, "sftp");
  EXPECT_EQ(files[1].Event, "upload");
  EXPECT_EQ(files[1].User, "alice");
  EXPECT_EQ(files[1].Path, "/up.txt");

  // A client that stays connected is listed; applying the configuration
  // unchanged keeps its session, a stop ends it.
  platform::Socket fd = dialTCP("127.0.0.1:" + std::to_string(ftpPort_));
  ASSERT_TRUE(fd.valid());
  ASSERT_TRUE(eventually([&] { return m_->Status().Servers[0].Sessions == 1; }));
  auto sessions = m_->Sessions();
  ASSERT_FALSE(sessions.empty());
  EXPECT_EQ(sessions[0].Server, 0);
  EXPECT_EQ(sessions[0].Protocol, "ftp");
  ASSERT_TRUE(m_->Apply(m_->View()).ok());
  EXPECT_TRUE(m_->Status().Running);
  EXPECT_EQ(m_->Stats().Uploads, 1);
  const auto kept = m_->Sessions();
  EXPECT_TRUE(std::any_of(kept.begin(), kept.end(), [&](const session::Info& s) { return s.ID == sessions[0].ID; }));
  ASSERT_TRUE(m_->Stop().ok());
  char buf[512];
  while (server::testing::recvSome(fd, buf, sizeof buf) > 0) {
  }
  (void)fd.Close();
  EXPECT_TRUE(m_->Sessions().empty());
}

}  // namespace
}  // namespace tb::core
