// A manager on a temporary configuration with fake servers on free
// loopback ports, logging into an activity log buffer that is also
// captured.
#ifndef TB_TESTS_CORE_FIXTURE_H_
#define TB_TESTS_CORE_FIXTURE_H_

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/manager.h"
#include "logbuf/buffer.h"
#include "platform/password.h"
#include "server/fake_listener.h"

namespace tb::core::testing {

namespace fs = std::filesystem;

template <typename F>
bool eventually(F cond) {
  for (int i = 0; i < 300; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

// text as a JSON string (a Windows path's backslashes escaped).
inline std::string jsonText(const std::string& text) { return nlohmann::json(text).dump(); }

inline std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tb-core-" + server::testing::uniqueName() + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "root");
    path_ = (dir_ / "tarnbay.json").string();
    capture_ = std::make_shared<log::CaptureHandler>(log::Level::kInfo);
    buffer_ = logbuf::Buffer::New(100);
    log_ = log::Logger(buffer_->Handler(capture_));
    ftpPort_ = server::testing::freePort();
    sftpPort_ = server::testing::freePort();
  }
  void TearDown() override {
    if (m_) m_->Close();
    m_.reset();
    (void)buffer_->Close();
    fs::remove_all(dir_);
  }

  // The configuration file text; extra is spliced in before "servers".
  std::string configText(const std::string& extra = "") {
    static const std::string hash = *platform::BcryptHash("alice-pw", 4);
    return "{\n  \"root\": " + jsonText((dir_ / "root").string()) + ",\n  \"data_dir\": " +
           jsonText((dir_ / "data").string()) + ",\n" + extra + "  \"servers\": [\n    {\"protocol\": \"ftp\", \"bind\": \"127.0.0.1\", \"port\": " +
           std::to_string(ftpPort_) + "},\n    {\"protocol\": \"sftp\", \"bind\": \"127.0.0.1\", \"port\": " +
           std::to_string(sftpPort_) +
           "},\n    {\"protocol\": \"ftp\", \"bind\": \"127.0.0.1\", \"port\": 1, \"disabled\": true}\n  ],\n"
           "  \"users\": [\n    {\"username\": \"alice\", \"password_hash\": \"" +
           hash + "\", \"home\": \".\"},\n    {\"username\": \"bob\", \"password\": \"bob-pw\", \"home\": \".\"}\n  ]\n}\n";
  }
  // Writes the file, loads it and makes the manager with the buffer kept.
  void make(const std::string& extra = "", Options opts = {}) {
    std::ofstream(path_) << configText(extra);
    auto cfg = config::Load(path_);
    ASSERT_TRUE(cfg.ok()) << cfg.error().message();
    opts.servers = factory_.options();
    m_ = Manager::New(path_, std::move(cfg).value(), log_, std::move(opts));
    m_->KeepLogs(buffer_);
  }
  // The fake of the i-th enabled server of the newest start.
  server::testing::fakeListener* fake(size_t i) {
    std::lock_guard lock(factory_.mu);
    return factory_.made[factory_.made.size() - 2 + i];
  }

  fs::path dir_;
  std::string path_;
  std::shared_ptr<log::CaptureHandler> capture_;
  std::shared_ptr<logbuf::Buffer> buffer_;
  log::Logger log_;
  int ftpPort_ = 0;
  int sftpPort_ = 0;
  server::testing::fakeFactory factory_;
  std::unique_ptr<Manager> m_;
};

}  // namespace tb::core::testing

#endif  // TB_TESTS_CORE_FIXTURE_H_
