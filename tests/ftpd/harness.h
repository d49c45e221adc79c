// Test harness for the FTP engine: a driver with hard-coded accounts over
// DirFS, the engine serving on a free loopback port, a raw control-
// connection client, a throwaway TLS certificate, and a runner for the real
// command-line clients (curl, lftp, Debian's python3).
#ifndef TB_TESTS_FTPD_HARNESS_H_
#define TB_TESTS_FTPD_HARNESS_H_

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/posix/fd.h"
#include "ftpd/dir_fs.h"
#include "ftpd/engine/driver.h"
#include "ftpd/tcp_listener.h"
#include "ftpd/engine/server.h"
#include "ftpd/engine/tls.h"
#include "log/log.h"

namespace tb::ftpd::testing {

using platform::UniqueFd;

// Accounts: alice/secret (everything), bob/builder (no overwriting).
class TestDriver : public engine::Driver {
 public:
  TestDriver(engine::Settings settings, std::string root, std::shared_ptr<engine::TLSConfig> tls)
      : settings_(std::move(settings)), root_(std::move(root)), tls_(std::move(tls)) {}

  engine::Settings GetSettings() override { return settings_; }
  Result<std::shared_ptr<engine::TLSConfig>> GetTLSConfig() override;
  Result<std::string> ClientConnected(engine::ClientContext& client) override;
  Result<std::shared_ptr<engine::FileSystem>> AuthUser(engine::ClientContext& client, const std::string& user,
                                                       const std::string& password) override;
  void ClientDisconnected(engine::ClientContext& client) override;

  std::shared_ptr<FileLog> files = std::make_shared<FileLog>();
  std::atomic<int> connected{0};
  std::atomic<int> disconnected{0};
  std::atomic<int> auth_calls{0};
  std::atomic<int> live_fs{0};  // file systems handed out and not yet dropped
  // Called at the start of every AuthUser, on the client's thread (a slow
  // password check). Set before clients connect.
  std::function<void()> on_auth;
  // Client ids seen by ClientConnected, in order.
  std::vector<uint32_t> Ids();

 private:
  engine::Settings settings_;
  std::string root_;
  std::shared_ptr<engine::TLSConfig> tls_;
  std::mutex mu_;
  std::vector<uint32_t> ids_;
};

// A fresh temporary folder, removed with everything in it at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string Write(const std::string& rel, const std::string& data) const;
  std::string Read(const std::string& rel) const;
  bool Exists(const std::string& rel) const;

 private:
  std::string path_;
};

// A TLS configuration with a throwaway self-signed certificate (made once
// per test binary with the openssl command).
std::shared_ptr<engine::TLSConfig> TestTLS();

// The engine serving on 127.0.0.1 with the test driver.
class Harness {
 public:
  explicit Harness(engine::Settings settings, bool with_tls = true);
  ~Harness();
  int port() const { return port_; }
  std::string url(const std::string& scheme = "ftp") const;
  void Stop();

  TempDir root;
  std::shared_ptr<log::CaptureHandler> logs = std::make_shared<log::CaptureHandler>();
  std::unique_ptr<TestDriver> driver;
  std::unique_ptr<engine::Server> server;

 private:
  std::unique_ptr<TcpListener> listener_;
  std::thread serve_;
  int port_ = 0;
  bool stopped_ = false;
};

// Settings for tests: short data and handshake timeouts.
engine::Settings TestSettings(engine::TLSRequirement tls = engine::TLSRequirement::kNone);

struct Reply {
  int code = 0;       // 0: connection closed or timed out
  std::string text;   // all lines, with line ends
};

// A raw control connection, plain or (after StartTLS) TLS.
class FtpConn {
 public:
  // Connects to 127.0.0.1:port (from `from` when given) and reads the
  // greeting unless implicit_tls.
  explicit FtpConn(int port, const std::string& from = "", bool implicit_tls = false);
  ~FtpConn();
  Reply greeting;
  bool connected() const { return fd_.valid(); }
  void Send(const std::string& raw);
  Reply Read(int timeout_ms = 10000);
  Reply Cmd(const std::string& line, int timeout_ms = 10000) {
    Send(line + "\r\n");
    return Read(timeout_ms);
  }
  // max_version: a TLS version cap such as TLS1_2_VERSION; 0 for none.
  bool StartTLS(int max_version = 0);
  bool Login(const std::string& user = "alice", const std::string& pass = "secret");
  // Sends PASV and connects to the announced port (from `from` if given).
  UniqueFd Pasv(const std::string& from = "");
  // True when the server has closed the connection (within timeout).
  bool ClosedByPeer(int timeout_ms = 10000);
  int fd() const { return fd_.get(); }
  // The TLS connection after StartTLS, else nullptr.
  SSL* ssl() const { return ssl_; }

 private:
  bool RawRecv(char* c, int timeout_ms);
  UniqueFd fd_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string buf_;
};

// Reads everything from a data socket until the peer closes.
std::string ReadAll(int fd, int timeout_ms = 10000);

// Waits until cond holds (up to 10 s).
template <typename F>
bool Eventually(F cond) {
  for (int i = 0; i < 500; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

struct CmdResult {
  int status = -1;
  std::string out;
};
// Runs a shell command (with a 120 s limit), output and errors together.
CmdResult RunShell(const std::string& cmd);

// Open descriptors and threads of this process.
int CountFds();
int CountThreads();

}  // namespace tb::ftpd::testing

#endif  // TB_TESTS_FTPD_HARNESS_H_
