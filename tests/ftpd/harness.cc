/*
 * Supports the FTP engine tests with a TestDriver, a Harness, an FtpConn client and a few process
 * helpers. The TestDriver accepts two fixed accounts and gives each login a DirFS over the
 * harness's temporary root. The Harness opens a loopback listener on a kernel-chosen port and runs
 * the server's serve loop on its own thread. FtpConn reads the control protocol one byte at a time
 * over plain TCP or OpenSSL. The driver's counters are atomics written from the server's client
 * threads and read by tests, while the id list is guarded by a mutex. Stop, also run by the
 * destructor, shuts the listener, stops the server, joins the serve thread and then waits for
 * clients, in that order.
 */
#include "ftpd/harness.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "ftpd/engine/conn.h"

namespace tb::ftpd::testing {

// Fails when the driver was built without a TLS config; the session tests expect this text inside
// the 431 reply to AUTH.
Result<std::shared_ptr<engine::TLSConfig>> TestDriver::GetTLSConfig() {
  if (!tls_) return Error::New("TLS is not enabled on this server");
  return tls_;
}

// connected is atomic, so it is bumped before the lock; the id is appended under mu_ because
// client threads call this while the test thread may be calling Ids(). The returned string becomes
// part of the greeting.
Result<std::string> TestDriver::ClientConnected(engine::ClientContext& client) {
  connected++;
  std::lock_guard<std::mutex> l(mu_);
  ids_.push_back(client.Id());
  return std::string("Welcome");
}

Result<std::shared_ptr<engine::FileSystem>> TestDriver::AuthUser(engine::ClientContext& client,
                                                                 const std::string& user,
                                                                 const std::string& password) {
  // auth_calls is counted before the hook and before the credentials are checked, so a failed
  // login still counts once, and a test blocking in on_auth can see that the call is underway.
  auth_calls++;
  if (on_auth) on_auth();
  // Only the second account gets a DirFS that refuses overwriting; any other pair returns before a
  // marker is made, so live_fs is untouched.
  bool no_overwrite = false;
  if (user == "alice" && password == "secret") {
  } else if (user == "bob" && password == "builder") {
    no_overwrite = true;
  } else {
    return Error::New("invalid username or password");
  }
  // The slot keeps this login's marker; a relogin replaces (and drops) it.
  auto marker = std::shared_ptr<int>(new int(0), [this](int* p) {
    live_fs--;
    delete p;
  });
  // Incremented only once the marker exists, so every increment is paired with the deleter's
  // decrement.
  live_fs++;
  client.SetValue(marker);
  // files is shared by every DirFS handed out, so tests read the closed-file records of all
  // sessions from one place.
  return std::shared_ptr<engine::FileSystem>(std::make_shared<DirFS>(root_, files, no_overwrite));
}

void TestDriver::ClientDisconnected(engine::ClientContext& client) {
  // Clearing the slot releases its hold on this client's login marker before disconnected is
  // counted.
  client.SetValue(nullptr);
  disconnected++;
}

// Returns a copy taken under the lock, so callers can iterate while clients keep connecting.
std::vector<uint32_t> TestDriver::Ids() {
  std::lock_guard<std::mutex> l(mu_);
  return ids_;
}

TempDir::TempDir() {
  // mkdtemp replaces the trailing X's in this writable buffer with a unique suffix and creates the
  // directory.
  char tmpl[] = "/tmp/tb-ftpd-XXXXXX";
  path_ = ::mkdtemp(tmpl);
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing if removal fails.
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& rel, const std::string& data) const {
  std::string p = path_ + "/" + rel;
  // Parent folders are created first, so nested names such as dir/f.txt can be written in one
  // call; the full path is returned.
  std::filesystem::create_directories(std::filesystem::path(p).parent_path());
  std::ofstream(p, std::ios::binary) << data;
  return p;
}

std::string TempDir::Read(const std::string& rel) const {
  // A missing file leaves the stream unopened, so the result is an empty string rather than an
  // error.
  std::ifstream in(path_ + "/" + rel, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool TempDir::Exists(const std::string& rel) const { return std::filesystem::exists(path_ + "/" + rel); }

std::shared_ptr<engine::TLSConfig> TestTLS() {
  // Built once per process by a static initialiser; the lambda's own static TempDir keeps the key
  // and certificate files for the life of the program. On any failure it prints to stderr and
  // caches a null pointer, so every later call also returns null.
  static std::shared_ptr<engine::TLSConfig> cfg = [] {
    static TempDir dir;
    std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                      "-subj /CN=localhost -keyout " + dir.path() + "/key.pem -out " + dir.path() +
                      "/cert.pem 2>&1";
    CmdResult r = RunShell(cmd);
    if (r.status != 0) {
      fprintf(stderr, "openssl: %s\n", r.out.c_str());
      return std::shared_ptr<engine::TLSConfig>();
    }
    auto c = engine::TLSConfig::FromPEM(dir.Read("cert.pem"), dir.Read("key.pem"));
    if (!c.ok()) {
      fprintf(stderr, "tls: %s\n", c.error().message().c_str());
      return std::shared_ptr<engine::TLSConfig>();
    }
    return *c;
  }();
  return cfg;
}

engine::Settings TestSettings(engine::TLSRequirement tls) {
  engine::Settings s;
  s.banner = "tarnbay";
  s.data_timeout = std::chrono::seconds(3);
  s.handshake_timeout = std::chrono::seconds(3);
  s.tls = tls;
  return s;
}

Harness::Harness(engine::Settings settings, bool with_tls) {
  // Port 0 lets the kernel pick a free port; the listener is opened before the server exists, so
  // the port is known to tests and copied into listen_addr.
  auto l = TcpListener::Listen("127.0.0.1:0");
  if (!l.ok()) abort();
  listener_ = std::move(*l);
  port_ = listener_->port();
  settings.listen_addr = listener_->Addr();
  // Passing a null TLS config makes GetTLSConfig fail, which the plain-server tests rely on.
  driver = std::make_unique<TestDriver>(settings, root.path(), with_tls ? TestTLS() : nullptr);
  server = std::make_unique<engine::Server>(driver.get(), log::Logger(logs));
  // Init must succeed before the serve thread starts; any failure aborts the test binary rather
  // than leaving a half-built harness.
  if (Error err = server->Init(); !err.ok()) abort();
  auto* lp = listener_.get();
  // The raw listener pointer is captured for the thread, and ServeOn's result is ignored.
  serve_ = std::thread([this, lp] { (void)ServeOn(*server, *lp); });
}

Harness::~Harness() { Stop(); }

void Harness::Stop() {
  // Makes Stop idempotent: the destructor calls it again after tests that stopped explicitly.
  if (stopped_) return;
  stopped_ = true;
  // The order is kept: shut the listener, stop the server, join the serve thread, and only then
  // Wait for client threads.
  listener_->Shutdown();
  server->Stop();
  serve_.join();
  server->Wait();
}

std::string Harness::url(const std::string& scheme) const {
  return scheme + "://127.0.0.1:" + std::to_string(port_) + "/";
}

namespace {

UniqueFd Connect(int port, const std::string& from) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!from.empty()) {
    sockaddr_in src{};
    src.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &src.sin_addr);
    ::bind(fd.get(), reinterpret_cast<sockaddr*>(&src), sizeof src);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return UniqueFd();
  return fd;
}

}  // namespace

FtpConn::FtpConn(int port, const std::string& from, bool implicit_tls) {
  fd_ = Connect(port, from);
  if (!fd_.valid()) return;
  // With implicit TLS the handshake comes before the greeting; if the handshake fails, no greeting
  // is read and greeting.code stays 0.
  if (implicit_tls && !StartTLS()) return;
  greeting = Read();
}

FtpConn::~FtpConn() {
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
}

void FtpConn::Send(const std::string& raw) {
  if (ssl_ != nullptr) {
    SSL_write(ssl_, raw.data(), static_cast<int>(raw.size()));
  } else {
    (void)!::send(fd_.get(), raw.data(), raw.size(), MSG_NOSIGNAL);
  }
}

bool FtpConn::RawRecv(char* c, int timeout_ms) {
  // Bytes already decrypted inside SSL are invisible to poll on the socket, so poll is skipped
  // when SSL_pending reports buffered data; otherwise a reply already received could look like a
  // timeout.
  if (ssl_ == nullptr || SSL_pending(ssl_) == 0) {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
  }
  // Reading one byte at a time never consumes past the end of a reply, so any following reply
  // stays buffered for the next Read.
  if (ssl_ != nullptr) return SSL_read(ssl_, c, 1) == 1;
  return ::recv(fd_.get(), c, 1, 0) == 1;
}

// A reply ends at a line starting with the first line's three-digit code followed by a space. For
// example, "211-Features\r\n MLST...\r\n211 End\r\n" collects all three lines and returns 211.
Reply FtpConn::Read(int timeout_ms) {
  Reply r;
  std::string line;
  std::string code;
  for (;;) {
    char c;
    // On timeout or close, code 0 is returned with all text received so far, including a partial
    // line.
    if (!RawRecv(&c, timeout_ms)) return Reply{0, r.text + line};
    line += c;
    if (c != '\n') continue;
    r.text += line;
    if (code.empty()) {
      // A first line shorter than four bytes, such as a bare "\r\n", cannot carry a code, so the
      // read ends with code 0.
      if (line.size() < 4) return Reply{0, r.text};
      code = line.substr(0, 3);
      if (line[3] == ' ') break;
    } else if (line.size() >= 4 && line.compare(0, 3, code) == 0 && line[3] == ' ') {
      break;
    }
    line.clear();
  }
  // atoi turns the three saved characters into the number; a code with no leading digits becomes
  // 0.
  r.code = std::atoi(code.c_str());
  return r;
}

// Used after a 234 reply to AUTH TLS, or right after connect for implicit TLS; SSL_set_fd puts the
// session on the same socket. No verify mode is set, so OpenSSL's default of not verifying applies
// and the self-signed test certificate is accepted.
bool FtpConn::StartTLS(int max_version) {
  ctx_ = SSL_CTX_new(TLS_client_method());
  if (max_version != 0) SSL_CTX_set_max_proto_version(ctx_, max_version);
  ssl_ = SSL_new(ctx_);
  SSL_set_fd(ssl_, fd_.get());
  return SSL_connect(ssl_) == 1;
}

bool FtpConn::Login(const std::string& user, const std::string& pass) {
  // 331 asks for a password and 230 confirms the login; any other code, including 0 from a
  // timeout, means failure.
  if (Cmd("USER " + user).code != 331) return false;
  return Cmd("PASS " + pass).code == 230;
}

UniqueFd FtpConn::Pasv(const std::string& from) {
  Reply r = Cmd("PASV");
  if (r.code != 227) return UniqueFd();
  // Only the last two numbers are used: the announced host is ignored and Connect always targets
  // 127.0.0.1. For example, (10,1,2,3,195,81) gives port 195*256+81 = 50001.
  int h1, h2, h3, h4, p1, p2;
  size_t open = r.text.find('(');
  if (open == std::string::npos ||
      sscanf(r.text.c_str() + open, "(%d,%d,%d,%d,%d,%d)", &h1, &h2, &h3, &h4, &p1, &p2) != 6) {
    return UniqueFd();
  }
  return Connect(p1 * 256 + p2, from);
}

// Any readable byte is consumed and dropped. A read returning 0 or an error counts as closed;
// passing the deadline returns false.
bool FtpConn::ClosedByPeer(int timeout_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // The remaining time is recomputed on every pass, so repeated bytes cannot stretch the total
    // wait past timeout_ms.
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
    if (left <= 0) return false;
    char c;
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, left) <= 0) return false;
    if (ssl_ != nullptr) {
      int n = SSL_read(ssl_, &c, 1);
      if (n <= 0) return true;
    } else {
      ssize_t n = ::recv(fd_.get(), &c, 1, 0);
      if (n <= 0) return true;
    }
  }
}

// Returns whatever arrived before the peer closed, an error occurred, or timeout_ms passed in
// silence; the timeout applies to each wait, not to the whole read.
std::string ReadAll(int fd, int timeout_ms) {
  std::string out;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return out;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

CmdResult RunShell(const std::string& cmd) {
  CmdResult r;
  // timeout 120 bounds a hung command, and stderr is merged so error messages end up in out.
  std::string full = "timeout 120 " + cmd + " 2>&1";
  FILE* f = ::popen(full.c_str(), "r");
  // If popen fails, status stays -1 and out stays empty.
  if (f == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) r.out.append(buf, n);
  int st = ::pclose(f);
  // A command ended by a signal gives -1; otherwise status is the exit code reported by pclose.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// The count includes the descriptor the iterator holds open, so it is only meaningful compared
// with another call.
int CountFds() {
  int n = 0;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

// /proc/self/task holds one entry per thread of this process.
int CountThreads() {
  int n = 0;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)e;
    ++n;
  }
  return n;
}

}  // namespace tb::ftpd::testing
