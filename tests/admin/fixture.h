// An administration server on a free loopback port with a fake manager, an
// activity log buffer, a captured logger and a clock the test moves.
#ifndef TB_TESTS_ADMIN_FIXTURE_H_
#define TB_TESTS_ADMIN_FIXTURE_H_

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "admin/client.h"
#include "admin/fake_manager.h"
#include "admin/server.h"
#include "keys/keys.h"
#include "log/log.h"
#include "logbuf/buffer.h"
#include "platform/password.h"

namespace tb::admin::testing {

inline constexpr char kPassword[] = "correct horse";

// One bcrypt hash of kPassword at the lowest cost, made once.
inline const std::string& passwordHash() {
  static const std::string h = *platform::BcryptHash(kPassword, 4);
  return h;
}

inline keys::TlsCertificate testCertificate() {
  auto pem = keys::selfSignedFor("");
  return *keys::ParsePair(pem->cert, pem->key);
}

class ServerTest : public ::testing::Test {
 protected:
  void TearDown() override { stopServer(); }

  // Starts the server; tls for HTTPS. Call at most once per test.
  void startServer(bool tls = false, Limits limits = {}) {
    mgr_ = std::make_shared<FakeManager>();
    logs_ = logbuf::Buffer::New(100);
    capture_ = std::make_shared<log::CaptureHandler>(log::Level::kInfo);
    Options o;
    o.Config.Bind = "127.0.0.1";
    o.Config.Port = 0;
    o.Config.PasswordHash = passwordHash();
    o.Config.AllowedHosts = allowedHosts_;
    o.Manager = mgr_;
    o.Logs = logs_;
    if (tls) o.TLS = testCertificate();
    // Events go to the capture only, so that the tests' own entries are
    // the whole activity log.
    o.Log = log::Logger(capture_);
    o.now = [this] { return base_ + std::chrono::nanoseconds(offset_.load()); };
    o.limits = limits;
    auto s = Server::New(std::move(o));
    ASSERT_TRUE(s.ok()) << s.error().message();
    server_ = std::move(*s);
    ASSERT_TRUE(server_->Listen().ok());
    url_ = server_->URL();
    url_.pop_back();  // the trailing "/"
    serving_ = std::thread([this] { served_ = server_->Serve(); });
  }

  void stopServer() {
    if (!server_) return;
    (void)server_->Stop();
    serving_.join();
    server_.reset();
  }

  void advance(std::chrono::nanoseconds d) { offset_ += d.count(); }

  // Signs in and gives the cookie header ("Cookie: tarnbay_session=...").
  std::string signIn(Client& c) {
    Reply r = c.Do("POST", "/api/login", {"Content-Type: application/json"},
                   std::string("{\"password\":\"") + kPassword + "\"}");
    EXPECT_EQ(r.status, 200) << r.body;
    std::string set = r.header("set-cookie");
    return "Cookie: " + set.substr(0, set.find(';'));
  }

  Reply get(const std::string& path, const std::vector<std::string>& headers = {}) {
    Client c(url_);
    return c.Do("GET", path, headers);
  }

  // admin.allowed_hosts of the next startServer.
  std::vector<std::string> allowedHosts_;
  std::shared_ptr<FakeManager> mgr_;
  std::shared_ptr<logbuf::Buffer> logs_;
  std::shared_ptr<log::CaptureHandler> capture_;
  std::unique_ptr<Server> server_;
  std::thread serving_;
  Error served_;
  std::string url_;
  SysTime base_ = Now();
  std::atomic<int64_t> offset_{0};
};

}  // namespace tb::admin::testing

#endif  // TB_TESTS_ADMIN_FIXTURE_H_
