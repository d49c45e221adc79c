// The SFTP front end with the real account store, guard, confined file
// system and host key, against paramiko and OpenSSH clients.
#include "sftpd/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "platform/posix/fd.h"
#include "platform/thread.h"
#include "sftpd/proc.h"

namespace tb::sftpd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Proc;
using testing::RunProgram;
using platform::UniqueFd;

config::UserConfig Account(std::string name, std::string home, std::vector<std::string> perms) {
  config::UserConfig u;
  u.Username = std::move(name);
  u.Password = "s3cret";
  u.Home = std::move(home);
  u.Permissions = config::List<std::string>(std::move(perms));
  return u;
}

class FrontEnd {
 public:
  explicit FrontEnd(int64_t max_login_failures = 0, std::optional<int64_t> max_not_logged_in = std::nullopt,
                    std::vector<config::UserConfig> more = {}) {
    char tmpl[] = "/tmp/tb-sftpd-server-XXXXXX";
    base_ = ::mkdtemp(tmpl);
    root_ = base_ + "/root";
    fs::create_directories(root_);
    std::ofstream(root_ + "/afile") << "x";  // a home that is a file
    std::vector<config::UserConfig> accounts = {Account("alice", "alice", {"read", "write", "delete", "list"}),
                                                Account("bob", "bob", {"read", "write", "list"}),
                                                Account("carol", "afile", {"read", "list"})};
    accounts.insert(accounts.end(), more.begin(), more.end());
    auto store = auth::NewStore(accounts);
    EXPECT_TRUE(store.ok()) << store.error().message();
    auto key = keys::HostKey(base_ + "/data", "");
    EXPECT_TRUE(key.ok()) << key.error().message();
    log::Logger logger(capture_);
    config::SecurityConfig sec = config::DefaultSecurity();
    sec.MaxLoginFailures = max_login_failures;
    sec.BanMinutes = 10;
    if (max_not_logged_in) sec.MaxUnauthenticatedPerIP = max_not_logged_in;
    Options o;
    o.Config.Protocol = "sftp";
    o.Config.Bind = "127.0.0.1";
    o.Config.Port = 0;
    o.RootDir = root_;
    o.Users = std::move(store.value());
    o.HostKey = std::move(key.value());
    o.Guard = guard::Guard::New(logger, sec);
    o.Log = logger;
    srv_ = Server::New(std::move(o));
    Error err = srv_->Listen();
    EXPECT_TRUE(err.ok()) << err.message();
    thread_ = std::thread([this] { serve_err_ = srv_->Serve(); });
  }
  ~FrontEnd() {
    Stop();
    fs::remove_all(base_);
  }
  void Stop() {
    if (!thread_.joinable()) return;
    EXPECT_TRUE(srv_->Stop().ok());
    thread_.join();
  }
  int port() const {
    std::string a = srv_->Addr();
    return std::stoi(a.substr(a.rfind(':') + 1));
  }
  int Paramiko(const std::string& scenario, const std::string& user, std::string* out,
               std::vector<std::string> env = {}) {
    env.push_back("TB_USER=" + user);
    return RunProgram({"/usr/bin/python3", std::string(TB_TEST_DIR) + "/paramiko_client.py", scenario,
                       std::to_string(port()), root_ + "/" + user, base_ + "/data/sftp-host-key"},
                      out, 60s, env);
  }
  // OpenSSH's sftp logging in as user with the given private keys only,
  // offered in order, without any password.
  int OpenSshKeys(const std::string& user, const std::vector<std::string>& keys, const std::string& commands,
                  std::string* out) {
    const std::string batch = base_ + "/batch";
    std::ofstream(batch) << commands;
    std::vector<std::string> argv = {"/usr/bin/sftp", "-o", "BatchMode=yes", "-o", "IdentitiesOnly=yes", "-o",
                                     "PreferredAuthentications=publickey", "-o", "StrictHostKeyChecking=no", "-o",
                                     "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", "-F", "/dev/null"};
    for (const auto& k : keys) {
      argv.push_back("-i");
      argv.push_back(k);
    }
    argv.insert(argv.end(), {"-P", std::to_string(port()), "-b", batch, user + "@127.0.0.1"});
    return RunProgram(argv, out, 60s);
  }
  // OpenSSH's sftp running a batch file of commands as user; stdout and
  // stderr together in *out.
  int OpenSsh(const std::string& user, const std::string& commands, std::string* out) {
    const std::string batch = base_ + "/batch";
    std::ofstream(batch) << commands;
    return RunProgram({"/usr/bin/sshpass", "-p", "s3cret", "/usr/bin/sftp", "-o", "BatchMode=no", "-o",
                       "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o",
                       "PubkeyAuthentication=no", "-o", "LogLevel=ERROR", "-F", "/dev/null", "-P",
                       std::to_string(port()), "-b", batch, user + "@127.0.0.1"},
                      out, 60s);
  }
  bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline && !cond()) std::this_thread::sleep_for(20ms);
    return cond();
  }
  // Event names of records carrying "proto" = "sftp".
  std::vector<std::string> Events() {
    std::vector<std::string> out;
    for (const auto& r : capture_->Records()) out.push_back(r.message);
    return out;
  }
  std::string Attr(const log::Record& r, const std::string& key) {
    for (const auto& a : r.attrs) {
      if (a.key == key) return a.value.str();
    }
    return "<none>";
  }

  Server& server() { return *srv_; }
  log::CaptureHandler& log() { return *capture_; }
  const std::string& root() const { return root_; }
  const Error& serve_error() const { return serve_err_; }

 private:
  std::string base_, root_;
  std::shared_ptr<log::CaptureHandler> capture_ = std::make_shared<log::CaptureHandler>(log::Level::kInfo);
  std::unique_ptr<Server> srv_;
  std::thread thread_;
  Error serve_err_;
};

TEST(ServerTest, LoginTransfersAndEvents) {
  FrontEnd fe;
  std::string out;
  ASSERT_EQ(fe.Paramiko("fe_basic", "alice", &out), 0) << out;
  EXPECT_TRUE(fe.WaitFor([&] { return fe.log().Count("disconnect") == 1; }, 5s));
  EXPECT_EQ(fe.server().Sessions(), 0u);
  auto events = fe.Events();
  std::vector<std::string> want = {"connect", "login", "upload", "download", "denied", "disconnect"};
  std::vector<std::string> got;
  for (auto& e : events) {
    if (std::find(want.begin(), want.end(), e) != want.end()) got.push_back(e);
  }
  EXPECT_EQ(got, want);
  const log::Record* up = fe.log().Find("upload");
  ASSERT_NE(up, nullptr);
  EXPECT_EQ(fe.Attr(*up, "proto"), "sftp");
  EXPECT_EQ(fe.Attr(*up, "user"), "alice");
  EXPECT_EQ(fe.Attr(*up, "path"), "/up.txt");
  const log::Record* login = fe.log().Find("login");
  ASSERT_NE(login, nullptr);
  EXPECT_NE(fe.Attr(*login, "remote").find("127.0.0.1:"), std::string::npos);
  std::ifstream in(fe.root() + "/alice/up.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "hello");
}

TEST(ServerTest, AccountWithoutDelete) {
  FrontEnd fe;
  std::string out;
  EXPECT_EQ(fe.Paramiko("fe_nodelete", "bob", &out), 0) << out;
}

// Disk figures for OpenSSH's df and paramiko, and status texts that say why
// a rename or a folder removal failed.
TEST(ServerTest, DiskFiguresAndFailureReasons) {
  FrontEnd fe;
  std::string out;
  EXPECT_EQ(fe.Paramiko("fe_reasons", "alice", &out), 0) << out;
  ASSERT_EQ(fe.OpenSsh("alice", "df -h\ndf -i\n", &out), 0) << out;
  EXPECT_NE(out.find("Avail"), std::string::npos) << out;
  EXPECT_NE(out.find("Inodes"), std::string::npos) << out;
  EXPECT_EQ(out.find("not supported"), std::string::npos) << out;
}

TEST(ServerTest, WrongPasswordsAndBans) {
  FrontEnd fe(/*max_login_failures=*/1);
  std::string out;
  EXPECT_EQ(fe.Paramiko("fe_banned", "alice", &out), 0) << out;
  EXPECT_TRUE(fe.WaitFor([&] { return fe.log().Count("disconnect") == 2; }, 5s));
  auto recs = fe.log().Records();
  std::vector<std::string> reasons;
  for (const auto& r : recs) {
    if (r.message == "login_failed") reasons.push_back(fe.Attr(r, "reason"));
  }
  ASSERT_GE(reasons.size(), 2u);
  EXPECT_EQ(reasons.front(), "<none>");
  EXPECT_EQ(reasons.back(), "address is blocked");
  EXPECT_EQ(fe.log().Count("blocked"), 1u);
  EXPECT_EQ(fe.log().Count("login"), 0u);
}

// Key pairs made by ssh-keygen in a folder of their own.
class KeyPairs {
 public:
  KeyPairs() {
    char tmpl[] = "/tmp/tb-sftpd-keys-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  ~KeyPairs() { fs::remove_all(dir_); }
  // Makes the pair `name` of the given kind ("ed25519", "ecdsa", "rsa")
  // and size (0: the default); returns the private key's path.
  std::string Make(const std::string& name, const std::string& kind, int bits = 0) {
    const std::string path = dir_ + "/" + name;
    std::vector<std::string> argv = {"/usr/bin/ssh-keygen", "-q", "-t", kind, "-N", "", "-C", name, "-f", path};
    if (bits != 0) argv.insert(argv.end(), {"-b", std::to_string(bits)});
    std::string out;
    EXPECT_EQ(RunProgram(argv, &out, 60s), 0) << out;
    return path;
  }
  // The public key's line, without its line break.
  static std::string Line(const std::string& key) {
    std::ifstream in(key + ".pub");
    std::string line;
    std::getline(in, line);
    return line;
  }

 private:
  std::string dir_;
};

config::UserConfig KeyAccount(const std::string& name, const std::vector<std::string>& keys) {
  config::UserConfig u = Account(name, name, {"read", "write", "list"});
  u.Password.clear();
  for (const auto& k : keys) u.PublicKeys.push_back(KeyPairs::Line(k));
  return u;
}

// OpenSSH's sftp with each accepted key type. A key the account does not
// list, offered before the listed one, is no failed login: with bans after
// one failure, nothing is banned. A client with no listed key is refused,
// still without a failure; a wrong password for an account with keys only
// is one.
TEST(ServerTest, PublicKeyLoginsWithOpenSsh) {
  KeyPairs kp;
  const std::string ed = kp.Make("ed", "ed25519"), ec = kp.Make("ec", "ecdsa", 384), rsa = kp.Make("rsa", "rsa", 2048);
  const std::string stray = kp.Make("stray", "ed25519");
  FrontEnd fe(/*max_login_failures=*/1, std::nullopt, {KeyAccount("dave", {ed, ec, rsa})});
  std::string out;
  const struct {
    std::vector<std::string> keys;
    const char* folder;
  } logins[] = {{{ed}, "ed"}, {{ec}, "ec"}, {{rsa}, "rsa"}, {{stray, ed}, "second"}};
  for (const auto& l : logins) {
    SCOPED_TRACE(l.folder);
    ASSERT_EQ(fe.OpenSshKeys("dave", l.keys, std::string("mkdir ") + l.folder + "\n", &out), 0) << out;
    EXPECT_TRUE(fs::is_directory(fe.root() + "/dave/" + l.folder));
  }
  EXPECT_TRUE(fe.WaitFor([&] { return fe.log().Count("disconnect") == 4; }, 30s));
  for (const auto& r : fe.log().Records()) {
    if (r.message == "login") {
      EXPECT_EQ(fe.Attr(r, "method"), "publickey");
    }
  }
  EXPECT_EQ(fe.log().Count("login"), 4u);
  EXPECT_EQ(fe.log().Count("login_failed"), 0u);

  EXPECT_NE(fe.OpenSshKeys("dave", {stray}, "ls\n", &out), 0) << out;
  EXPECT_NE(fe.OpenSshKeys("alice", {ed}, "ls\n", &out), 0) << out;
  EXPECT_TRUE(fe.WaitFor([&] { return fe.log().Count("disconnect") == 6; }, 30s));
  EXPECT_EQ(fe.log().Count("login_failed"), 0u);
  EXPECT_EQ(fe.log().Count("blocked"), 0u);
  // Passwords still work for an account that has one.
  ASSERT_EQ(fe.OpenSsh("alice", "ls\n", &out), 0) << out;

  // dave has no password: trying one is a failure, which bans here; then
  // even his key is refused.
  EXPECT_NE(fe.OpenSsh("dave", "ls\n", &out), 0) << out;
  EXPECT_TRUE(fe.WaitFor([&] { return fe.log().Count("blocked") == 1; }, 30s));
  const log::Record* failed = fe.log().Find("login_failed");
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(fe.Attr(*failed, "method"), "password");
  EXPECT_NE(fe.OpenSshKeys("dave", {ed}, "ls\n", &out), 0) << out;
  EXPECT_EQ(fe.log().Count("login"), 5u);
}

// paramiko signs at once, without asking first: an unlisted key is refused
// and the listed RSA key (signing with SHA-2) logs in on the same
// connection; a client that offers key after key is cut off, still without
// a failure, and so is one signing with SHA-1. A listed key with a
// signature that does not verify is a failed login and ends the connection.
TEST(ServerTest, PublicKeyLoginsWithParamiko) {
  KeyPairs kp;
  const std::string ed = kp.Make("ed", "ed25519"), rsa = kp.Make("rsa", "rsa", 3072);
  const std::string stray = kp.Make("stray", "ed25519");
  FrontEnd fe(/*max_login_failures=*/1, std::nullopt, {KeyAccount("dave", {ed, rsa})});
  std::string out;
  ASSERT_EQ(fe.Paramiko("fe_key", "dave", &out, {"TB_KEY=" + rsa, "TB_OTHER_KEY=" + stray}), 0) << out;
  std::ifstream in(fe.root() + "/dave/by-key.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "key");
  ASSERT_EQ(fe.Paramiko("fe_many_keys", "dave", &out), 0) << out;
  EXPECT_EQ(fe.log().Count("login_failed"), 0u);
  // An RSA signature with SHA-1 is refused, but not counted.
  ASSERT_EQ(fe.Paramiko("fe_rsa_sha1", "dave", &out, {"TB_KEY=" + rsa}), 0) << out;
  ASSERT_TRUE(fe.WaitFor([&] { return fe.log().Count("login_failed") == 1; }, 30s));
  EXPECT_EQ(fe.Attr(*fe.log().Find("login_failed"), "reason"), "RSA signatures with SHA-1 are not accepted");
  EXPECT_EQ(fe.log().Count("blocked"), 0u);

  ASSERT_EQ(fe.Paramiko("fe_bad_signature", "dave", &out, {"TB_KEY=" + ed, "TB_OTHER_KEY=" + stray}), 0) << out;
  EXPECT_TRUE(fe.WaitFor([&] { return fe.log().Count("blocked") == 1; }, 30s));
  const std::vector<log::Record> records = fe.log().Records();
  const log::Record* failed = nullptr;
  for (const auto& r : records) {
    if (r.message == "login_failed") failed = &r;
  }
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(fe.Attr(*failed, "user"), "dave");
  EXPECT_EQ(fe.Attr(*failed, "method"), "publickey");
  EXPECT_EQ(fe.Attr(*failed, "reason"), "signature does not verify");
  EXPECT_EQ(fe.log().Count("login"), 1u);
}

TEST(ServerTest, HomeUnavailable) {
  FrontEnd fe;
  std::string out;
  EXPECT_NE(fe.Paramiko("fe_basic", "carol", &out), 0) << out;
  EXPECT_TRUE(fe.WaitFor([&] { return fe.log().Count("disconnect") == 1; }, 5s));
  const log::Record* r = fe.log().Find("home_unavailable");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->level, log::Level::kError);
  EXPECT_EQ(fe.Attr(*r, "user"), "carol");
  EXPECT_EQ(fe.log().Count("login"), 0u);
}

// A connection whose thread cannot be started is closed before any byte
// and logged; the server serves the next one as usual.
TEST(ServerTest, FailedThreadStartRefusesOneConnection) {
  FrontEnd fe;
  platform::Thread::TEST_FailStarts(1);
  UniqueFd c(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(fe.port()));
  ASSERT_EQ(::connect(c.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  pollfd p{c.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  char byte;
  EXPECT_LE(::recv(c.get(), &byte, 1, 0), 0);
  ASSERT_TRUE(fe.WaitFor([&] { return fe.log().Count("refused") == 1; }, 5s));
  const log::Record* r = fe.log().Find("refused");
  EXPECT_EQ(r->level, log::Level::kWarn);
  EXPECT_EQ(fe.Attr(*r, "proto"), "sftp");
  EXPECT_EQ(fe.Attr(*r, "remote"), "127.0.0.1");
  EXPECT_EQ(fe.Attr(*r, "reason"), "server cannot start a connection thread");
  EXPECT_EQ(fe.log().Count("connect"), 0u);
  EXPECT_EQ(fe.server().Sessions(), 0u);

  std::string out;
  EXPECT_EQ(fe.Paramiko("fe_basic", "alice", &out), 0) << out;
}

size_t OpenFds() {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Connects from 127.0.0.1 and reads what the server sends first: its SSH
// version line, or nothing when the connection was refused.
std::string FirstBytes(int port, int* fd_out) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[64];
  ssize_t n = ::read(fd, buf, sizeof buf);
  *fd_out = fd;
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

TEST(ServerTest, LoggedInClientsGiveBackTheirPlaceBeforeLogin) {
  // One place for a connection that has not logged in: three clients that
  // log in one after the other all get it in turn.
  FrontEnd fe(0, 1);
  Proc p({"/usr/bin/python3", std::string(TB_TEST_DIR) + "/paramiko_client.py", "hold", std::to_string(fe.port()),
          fe.root() + "/alice", "-"},
         {"TB_CLIENTS=3"});
  ASSERT_TRUE(p.WaitLine("ready", 60s)) << p.output();
  int waiting = -1, refused = -1;
  EXPECT_EQ(FirstBytes(fe.port(), &waiting).rfind("SSH-2.0-tarnbay", 0), 0u);
  EXPECT_EQ(FirstBytes(fe.port(), &refused), "");
  // The refusal is logged once the socket is closed, so the client may see
  // the end first.
  EXPECT_TRUE(fe.WaitFor([&] { return fe.log().Find("refused") != nullptr; }, 10s));
  const log::Record* r = fe.log().Find("refused");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(fe.Attr(*r, "reason"), "too many connections from this address that have not logged in");
  ::close(waiting);
  ::close(refused);
  fe.Stop();
  EXPECT_EQ(p.Wait(30s), 0) << p.output();
}

TEST(ServerTest, StopWithTenClients) {
  size_t fds_before = OpenFds();
  {
    FrontEnd fe;
    Proc p({"/usr/bin/python3", std::string(TB_TEST_DIR) + "/paramiko_client.py", "hold", std::to_string(fe.port()),
            fe.root() + "/alice", "-"},
           {"TB_CLIENTS=10"});
    ASSERT_TRUE(p.WaitLine("ready", 60s)) << p.output();
    EXPECT_EQ(fe.server().Sessions(), 10u);
    auto list = fe.server().SessionList();
    ASSERT_EQ(list.size(), 10u);
    EXPECT_EQ(list[0].User, "alice");
    EXPECT_EQ(list[0].Protocol, "sftp");
    // Disconnecting one session by id ends that connection alone.
    EXPECT_TRUE(fe.server().Disconnect(list[0].ID));
    EXPECT_TRUE(fe.WaitFor([&] { return fe.server().Sessions() == 9; }, 5s));
    auto start = std::chrono::steady_clock::now();
    fe.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(fe.server().Sessions(), 0u);
    EXPECT_EQ(fe.log().Count("disconnect"), 10u);
    EXPECT_TRUE(fe.serve_error().ok()) << fe.serve_error().message();
    EXPECT_EQ(p.Wait(30s), 0) << p.output();
  }
  // Every socket, pipe and folder handle of the server is gone again.
  EXPECT_EQ(OpenFds(), fds_before);
}

}  // namespace
}  // namespace tb::sftpd
