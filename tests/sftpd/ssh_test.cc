// The SSH transport and the engine together, against real clients: OpenSSH
// sftp (through sshpass), curl's sftp:// and paramiko, over a temporary
// folder with one hard-coded account and a throwaway Ed25519 host key.
#include "sftpd/ssh_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libssh/libssh.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "sftpd/dir_handlers.h"
#include "sftpd/proc.h"
#include "sftpd/window.h"

namespace tb::sftpd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Proc;
using testing::RunProgram;

// Reads the whole file as raw bytes; a missing or unreadable file gives an empty string, so
// content comparisons fail rather than throw.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The temporary stream creates or truncates the file and is flushed and closed at the end of this
// statement, so the file is complete before any client runs.
void Spit(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// The fixed seed makes the bytes the same on every call of the same length, so reput and reget
// resume from prefixes of the same data; each byte is the low eight bits of one generator output.
std::string RandomBytes(size_t n) {
  std::mt19937 rng(42);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Timing and engine settings a test can override with designated initializers; each field is
// copied into the server options by the harness constructor.
struct HarnessOptions {
  std::chrono::milliseconds idle{0};
  std::chrono::milliseconds keepalive{30s};
  std::chrono::milliseconds handshake{30s};
  engine::EngineOptions engine;
};

// Runs one SshServer on its own thread against a loopback listener, with a fresh folder holding
// the host key, client-side files and the served root.
class Harness {
 public:
  explicit Harness(HarnessOptions ho = {}) {
    // mkdtemp fills in the X's in place and creates the folder; base_ holds the key and local
    // files, while only root_ is served to clients.
    char tmpl[] = "/tmp/tb-sftpd-ssh-XXXXXX";
    base_ = ::mkdtemp(tmpl);
    root_ = base_ + "/root";
    fs::create_directory(root_);
    // A new Ed25519 key is generated for each harness, and the same text goes both to the server
    // options and to key_file_.
    ssh_key key = nullptr;
    EXPECT_EQ(ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &key), SSH_OK);
    char* b64 = nullptr;
    // Exported in base64 text form with no passphrase, so the key can be loaded from the file
    // without a prompt.
    EXPECT_EQ(ssh_pki_export_privkey_base64(key, nullptr, nullptr, nullptr, &b64), SSH_OK);
    std::string key_text = b64;
    ssh_string_free_char(b64);
    ssh_key_free(key);
    key_file_ = base_ + "/key";
    Spit(key_file_, key_text);
    // The key file is made readable and writable by its owner only.
    fs::permissions(key_file_, fs::perms::owner_read | fs::perms::owner_write);

    lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address leaves the port at 0, so bind lets the kernel pick a free loopback port,
    // which getsockname then reads back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // A backlog of 64 leaves room for the ten clients of StopEndsTenClients connecting together.
    EXPECT_EQ(::listen(lfd_, 64), 0);
    socklen_t len = sizeof a;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);

    // The handlers serve root_, and on_login returns them for every accepted login.
    handlers_ = std::make_shared<testing::DirHandlers>(root_);
    SshServerOptions o;
    o.host_key = key_text;
    o.log = log::Logger(capture_);
    o.idle = ho.idle;
    o.idle_minutes = 1;
    o.keepalive_every = ho.keepalive;
    o.handshake_timeout = ho.handshake;
    o.close_grace = 2s;
    o.engine = ho.engine;
    // Only user alice with password s3cret gets in; auth_calls_ counts each attempt, whatever its
    // result.
    o.callbacks.password = [this](const ConnMeta& m, std::string_view pw) {
      ++auth_calls_;
      return m.user == "alice" && pw == "s3cret";
    };
    o.callbacks.on_login = [this](const ConnMeta&) -> Result<engine::Handlers> { return handlers_->AsHandlers(); };
    // Counted only for sessions that logged in, which is why failed logins leave logouts() at 0.
    o.callbacks.on_logout = [this](const ConnMeta&) { ++logouts_; };
    auto srv = SshServer::New(std::move(o));
    EXPECT_TRUE(srv.ok()) << srv.error().message();
    srv_ = std::move(srv.value());
    // Serve blocks on this thread and calls the lambda for each new connection; it returns once
    // accept4 fails, and Stop relies on that.
    thread_ = std::thread([this] {
      serve_err_ = srv_->Serve([this]() -> Result<Accepted> {
        for (;;) {
          sockaddr_in peer{};
          socklen_t plen = sizeof peer;
          int fd = ::accept4(lfd_, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC);
          // A signal interrupting accept4 is retried rather than ending Serve.
          if (fd < 0 && errno == EINTR) continue;
          // Any other accept error, such as the one after Stop shuts the listener down, is handed
          // to Serve as an error.
          if (fd < 0) return Error::FromErrno(errno, "accept");
          char ip[INET_ADDRSTRLEN];
          ::inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
          return Accepted{platform::Socket(fd), std::string(ip) + ":" + std::to_string(ntohs(peer.sin_port))};
        }
      });
    });
  }

  // Stops the server before the folder goes, so no session is still using root_ when it is
  // deleted.
  ~Harness() {
    Stop();
    fs::remove_all(base_);
  }

  // Safe to call twice: a joined thread is not joinable, so the destructor's call after a test's
  // own Stop does nothing.
  void Stop() {
    if (!thread_.joinable()) return;
    // The server is told to stop first; shutting down the socket then wakes the blocked accept4 so
    // Serve can return, and the descriptor is closed only after join so the serving thread never
    // uses a closed descriptor.
    srv_->Stop();
    ::shutdown(lfd_, SHUT_RDWR);
    thread_.join();
    ::close(lfd_);
  }

  int port() const { return port_; }
  const std::string& root() const { return root_; }
  const std::string& base() const { return base_; }
  const std::string& key_file() const { return key_file_; }
  SshServer& server() { return *srv_; }
  log::CaptureHandler& log() { return *capture_; }
  const Error& serve_error() const { return serve_err_; }
  int logouts() const { return logouts_; }

  // Polls every 20 ms, then checks once more after the deadline, so a condition that turns true
  // right at the end still counts.
  bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (cond()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return cond();
  }

  // Runs the paramiko script with the scenario name, the server port, the served root and the host
  // key file, allowing 60 s; env adds variables for the child.
  int Paramiko(const std::string& scenario, std::string* out, std::vector<std::string> env = {}) {
    std::string script = std::string(TB_TEST_DIR) + "/paramiko_client.py";
    return RunProgram({"/usr/bin/python3", script, scenario, std::to_string(port_), root_, key_file_}, out, 60s,
               std::move(env));
  }

 private:
  std::string base_, root_, key_file_;
  int lfd_ = -1;
  int port_ = 0;
  std::shared_ptr<log::CaptureHandler> capture_ = std::make_shared<log::CaptureHandler>();
  std::shared_ptr<testing::DirHandlers> handlers_;
  std::unique_ptr<SshServer> srv_;
  std::thread thread_;
  Error serve_err_;
  // Atomic because the callbacks run on server threads while the test thread reads the counts.
  std::atomic<int> auth_calls_{0};
  std::atomic<int> logouts_{0};
};

// Skips host key checks and known-hosts files, turns off key authentication so only the password
// is tried, and with "-F /dev/null" reads no config file.
std::vector<std::string> SshOpts() {
  return {"-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "GlobalKnownHostsFile=/dev/null",
          "-o", "PubkeyAuthentication=no", "-o", "LogLevel=ERROR", "-F", "/dev/null"};
}

TEST(SshServerTest, OpenSshBatchSession) {
  Harness h;
  std::string local = h.base() + "/local.bin";
  // 3 MiB plus 17 bytes, so the transfer does not end on a power-of-two boundary.
  std::string data = RandomBytes(3 * 1024 * 1024 + 17);
  Spit(local, data);
  // Half-sent and half-fetched copies for reput and reget.
  Spit(h.root() + "/partial.bin", data.substr(0, 1000000));
  // The server copy holds 1000000 bytes and the local copy 777777, so reput and reget each have to
  // resume from a different offset to rebuild the full data.
  Spit(h.base() + "/partial_local.bin", data.substr(0, 777777));
  std::string batch = h.base() + "/batch";
  Spit(batch,
       "put " + local + " up.bin\n"
       "get up.bin " + h.base() + "/down.bin\n"
       "reput " + local + " partial.bin\n"
       "reget up.bin " + h.base() + "/partial_local.bin\n"
       "mkdir d\n"
       "rename up.bin d/moved.bin\n"
       "chmod 600 d/moved.bin\n"
       "ls -l d\n"
       "put " + local + " other.bin\n"
       "rename other.bin d/moved2.bin\n"
       "rm d/moved.bin\n"
       "rm d/moved2.bin\n"
       "rmdir d\n"
       "ls -l\n");
  // sftp -b turns BatchMode on, which rules out password prompts; BatchMode=no lets sshpass answer
  // the prompt.
  std::vector<std::string> argv = {"/usr/bin/sshpass", "-p", "s3cret", "/usr/bin/sftp", "-o", "BatchMode=no"};
  for (auto& o : SshOpts()) argv.push_back(o);
  for (std::string o : {std::string("-P"), std::to_string(h.port()), std::string("-b"), batch, std::string("alice@127.0.0.1")}) {
    argv.push_back(o);
  }
  std::string out;
  ASSERT_EQ(RunProgram(argv, &out, 60s), 0) << out;
  EXPECT_EQ(Slurp(h.base() + "/down.bin"), data);
  // reput resumed from byte 1000000, so the server copy must now equal the whole data.
  EXPECT_EQ(Slurp(h.root() + "/partial.bin"), data);
  EXPECT_EQ(Slurp(h.base() + "/partial_local.bin"), data);
  // "-rw-------" in the listing shows that chmod 600 reached the file.
  EXPECT_NE(out.find("-rw-------"), std::string::npos) << out;
  EXPECT_NE(out.find("moved.bin"), std::string::npos) << out;
  // The last steps removed both files and then d, so no folder is left behind.
  EXPECT_FALSE(fs::exists(h.root() + "/d"));
  // The connection count reaches zero only after the server has torn the session down, so this
  // waits for it.
  EXPECT_TRUE(h.WaitFor([&] { return h.server().Connections() == 0; }, 5s));
  // One sftp run makes one login, so exactly one logout.
  EXPECT_EQ(h.logouts(), 1);
}

TEST(SshServerTest, CurlUploadAndDownload) {
  Harness h;
  std::string data = RandomBytes(1024 * 1024 + 5);
  Spit(h.base() + "/src.bin", data);
  std::string url = "sftp://127.0.0.1:" + std::to_string(h.port()) + "/";
  std::string out;
  // -k skips host key verification, which the throwaway key needs, and -T uploads the file to the
  // URL.
  ASSERT_EQ(RunProgram({"/usr/bin/curl", "-sS", "-k", "-u", "alice:s3cret", "-T", h.base() + "/src.bin", url + "c.bin"}, &out, 60s), 0)
      << out;
  EXPECT_EQ(Slurp(h.root() + "/c.bin"), data);
  ASSERT_EQ(RunProgram({"/usr/bin/curl", "-sS", "-k", "-u", "alice:s3cret", "-o", h.base() + "/back.bin", url + "c.bin"}, &out, 60s), 0)
      << out;
  EXPECT_EQ(Slurp(h.base() + "/back.bin"), data);
  // A URL ending in "/" makes curl list the folder, and the listing must name the uploaded file.
  ASSERT_EQ(RunProgram({"/usr/bin/curl", "-sS", "-k", "-u", "alice:s3cret", url}, &out, 60s), 0) << out;
  EXPECT_NE(out.find("c.bin"), std::string::npos) << out;
  // A wrong password is refused.
  EXPECT_NE(RunProgram({"/usr/bin/curl", "-sS", "-k", "-u", "alice:nope", url}, &out, 60s), 0);
}

// Only strong key exchanges and MACs are offered: a client limited to the
// NIST-curve exchange or to SHA-1 MACs finds nothing in common.
TEST(SshServerTest, WeakAlgorithmsAreNotOffered) {
  Harness h;
  // agrees tells whether the client, offering only that algorithm, should connect; the last case
  // checks that the restriction alone is not what fails.
  struct Case {
    std::string option;
    bool agrees;
  } cases[] = {
      {"KexAlgorithms=ecdh-sha2-nistp256", false},
      {"MACs=hmac-sha1", false},
      {"KexAlgorithms=curve25519-sha256", true},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {"/usr/bin/sshpass", "-p", "s3cret", "/usr/bin/sftp", "-o", "BatchMode=no", "-o", c.option};
    // An rfind at position 0 tests whether the option starts with "MACs".
    if (c.option.rfind("MACs", 0) == 0) {
      argv.insert(argv.end(), {"-o", "Ciphers=aes128-ctr"});  // the AEAD ciphers carry their own MAC
    }
    for (auto& o : SshOpts()) argv.push_back(o);
    // An empty batch file means sftp exits as soon as it is logged in, so its exit status shows
    // only whether negotiation and login worked.
    argv.insert(argv.end(), {"-P", std::to_string(h.port()), "-b", "/dev/null", "alice@127.0.0.1"});
    std::string out;
    EXPECT_EQ(RunProgram(argv, &out, 60s) == 0, c.agrees) << c.option << ": " << out;
  }
}

TEST(SshServerTest, ParamikoStatusCodesAndFlags) {
  Harness h;
  std::string out;
  EXPECT_EQ(h.Paramiko("statuses", &out), 0) << out;
}

TEST(SshServerTest, OnlySftpIsServed) {
  Harness h;
  std::string out;
  EXPECT_EQ(h.Paramiko("channels", &out), 0) << out;
}

TEST(SshServerTest, ClientsTakingOnlyTinyPacketsAreRefused) {
  Harness h;
  std::string out;
  EXPECT_EQ(h.Paramiko("tiny_packets", &out), 0) << out;
}

// A libssh client that sends reads as fast as the window lets it and takes no
// reply: the server must close its window (bounded memory), then answer every
// request in order once the client reads.
TEST(SshServerTest, FloodWithoutReadingClosesTheWindow) {
  // Output is capped at a 64 KiB high-water mark, so unread replies hold the server back soon.
  Harness h(HarnessOptions{.engine = {.max_input = 0, .output_high_water = 64 * 1024}});
  Spit(h.root() + "/f.bin", RandomBytes(4096));
  ssh_session c = ssh_new();
  ASSERT_NE(c, nullptr);
  int port = h.port();
  bool no = false;
  ssh_options_set(c, SSH_OPTIONS_HOST, "127.0.0.1");
  ssh_options_set(c, SSH_OPTIONS_PORT, &port);
  ssh_options_set(c, SSH_OPTIONS_USER, "alice");
  // Stops libssh from reading the user's SSH config, which could change the host, user or
  // algorithms.
  ssh_options_set(c, SSH_OPTIONS_PROCESS_CONFIG, &no);
  ASSERT_EQ(ssh_connect(c), SSH_OK) << ssh_get_error(c);
  ASSERT_EQ(ssh_userauth_password(c, nullptr, "s3cret"), SSH_AUTH_SUCCESS);
  ssh_channel ch = ssh_channel_new(c);
  ASSERT_EQ(ssh_channel_open_session(ch), SSH_OK);
  ASSERT_EQ(ssh_channel_request_subsystem(ch, "sftp"), SSH_OK);

  auto send = [&](const std::string& frame) {
    ASSERT_EQ(ssh_channel_write(ch, frame.data(), static_cast<uint32_t>(frame.size())), static_cast<int>(frame.size()));
  };
  // Reads one SFTP frame: a four-byte big-endian length, then that many body bytes, allowing 10 s
  // per read.
  auto read_frame = [&]() {
    std::string f(4, '\0');
    EXPECT_EQ(ssh_channel_read_timeout(ch, f.data(), 4, 0, 10000), 4);
    // Decodes the length from the four bytes, most significant first; for example 00 00 01 0D
    // gives 269.
    uint32_t len = (uint32_t{static_cast<uint8_t>(f[0])} << 24) | (uint32_t{static_cast<uint8_t>(f[1])} << 16) |
                   (uint32_t{static_cast<uint8_t>(f[2])} << 8) | static_cast<uint8_t>(f[3]);
    std::string body(len, '\0');
    size_t got = 0;
    while (got < len) {
      int n = ssh_channel_read_timeout(ch, body.data() + got, static_cast<uint32_t>(len - got), 0, 10000);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    EXPECT_EQ(got, len);
    return body;
  };
  // Builds one request: the type byte, the request id when one is given (INIT has none), then the
  // fields written by f.
  auto frame = [](uint8_t type, std::optional<uint32_t> id, const std::function<void(engine::PacketWriter&)>& f) {
    std::string s;
    engine::PacketWriter w(&s, type);
    if (id) w.U32(*id);
    f(w);
    w.Finish();
    return s;
  };
  // INIT carries protocol version 3, and the first reply must be VERSION.
  send(frame(engine::SSH_FXP_INIT, std::nullopt, [](auto& w) { w.U32(3); }));
  ASSERT_EQ(read_frame()[0], static_cast<char>(engine::SSH_FXP_VERSION));
  // Opens /f.bin for reading with an attribute flags word of 0.
  send(frame(engine::SSH_FXP_OPEN, 1, [](auto& w) {
    w.String("/f.bin");
    w.U32(engine::SSH_FXF_READ);
    w.U32(0);
  }));
  std::string handle_reply = read_frame();
  ASSERT_EQ(handle_reply[0], static_cast<char>(engine::SSH_FXP_HANDLE));
  // The HANDLE reply body is the type (1 byte), the id (4) and the handle's length (4), so the
  // handle bytes start at offset 9.
  std::string handle = handle_reply.substr(9);

  // Non-blocking, so the polling below returns instead of waiting for replies.
  ssh_set_blocking(c, 0);
  size_t sent = 0;
  uint32_t next_id = 1000;
  auto until = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < until) {
    // 100 requests per write: the client itself must not be the bottleneck.
    std::string batch;
    for (uint32_t i = 0; i < 100; ++i) {
      batch += frame(engine::SSH_FXP_READ, next_id + i, [&](auto& w) {
        w.String(handle);
        w.U64(0);
        w.U32(4096);
      });
    }
    // A batch is written only when the channel window can take all of it, so a write never sends
    // part of a batch, which the assert below relies on.
    if (ssh_channel_window_size(ch) >= batch.size()) {
      int n = ssh_channel_write(ch, batch.data(), static_cast<uint32_t>(batch.size()));
      // Every READ asks for 4096 bytes at offset 0, so each answer carries the whole 4 KiB file.
      ASSERT_EQ(n, static_cast<int>(batch.size()));
      sent += batch.size();
      next_id += 100;
    } else {
      // Takes in window adjustments (and buffers replies, which are not read).
      ssh_channel_poll_timeout(ch, 10, 0);
    }
  }
  // The server stopped taking requests before the time ended.
  EXPECT_LT(ssh_channel_window_size(ch), 5000u) << "sent " << sent;
  // Stopping short of 6 MiB in 5 s shows that requests were held back rather than taken as fast as
  // the client could send them.
  EXPECT_LT(sent, 6u * 1024 * 1024);

  // Back to blocking, so read_frame waits for the replies that are now released.
  ssh_set_blocking(c, 1);
  // The first thousands of replies arrive in order once the client reads.
  for (uint32_t id = 1000; id < std::min(next_id, 4000u); ++id) {
    // Replies must come back as DATA with ids rising by one from 1000, in the order the requests
    // were sent.
    std::string r = read_frame();
    ASSERT_EQ(r[0], static_cast<char>(engine::SSH_FXP_DATA));
    // Skips the type byte; the request id is the next four bytes.
    engine::Cursor cur(std::string_view(r).substr(1));
    uint32_t got_id = 0;
    ASSERT_TRUE(cur.U32(&got_id));
    ASSERT_EQ(got_id, id);
  }
  // Sends EOF, then disconnects and frees the session.
  ssh_channel_send_eof(ch);
  ssh_disconnect(c);
  ssh_free(c);
}

// Across a 50 ms round trip the upload window grows past libssh's own
// (the client sees it), data arrives intact both ways, and the window
// budget is whole again once the connection is gone.
TEST(SshServerTest, LongLinkGrowsTheWindow) {
  Harness h;
  std::string out;
  EXPECT_EQ(h.Paramiko("long_link", &out), 0) << out;
  // The connection must be gone first; the budget check below may lag behind it.
  EXPECT_TRUE(h.WaitFor([&] { return h.server().Connections() == 0; }, 5s));
  // The share goes back when the channel is torn down, which may follow the
  // connection count by a moment.
  EXPECT_TRUE(h.WaitFor([&] { return WindowBudget::Process().InUse() == 0; }, 5s))
      << WindowBudget::Process().InUse() << " bytes still held";
}

TEST(SshServerTest, ThreeFailuresDisconnect) {
  Harness h;
  std::string out;
  EXPECT_EQ(h.Paramiko("bad_passwords", &out), 0) << out;
  EXPECT_TRUE(h.WaitFor([&] { return h.server().Connections() == 0; }, 5s));
  // No login succeeded, so on_logout never ran.
  EXPECT_EQ(h.logouts(), 0);
}

TEST(SshServerTest, SilentClientIsDroppedAtTheDeadline) {
  // With a one-second handshake deadline, a client that never sends a banner must be cut off after
  // about a second.
  Harness h(HarnessOptions{.handshake = 1s});
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(h.port()));
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The 10 s receive time-out is well past the deadline, so a read that ends with -1 means the
  // server never closed the connection.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto start = std::chrono::steady_clock::now();
  std::string got;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  auto took = std::chrono::steady_clock::now() - start;
  ::close(fd);
  EXPECT_EQ(n, 0);  // closed by the server, not our time-out
  // The server's identification line comes first, before it waits for the client's.
  EXPECT_EQ(got.substr(0, 17), "SSH-2.0-tarnbay\r\n");
  // 900 ms rather than a full second leaves a little slack for timer rounding.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 5s);
  EXPECT_TRUE(h.WaitFor([&] { return h.server().Connections() == 0; }, 5s));
}

TEST(SshServerTest, KeepaliveAnsweredThenTimeout) {
  // A tick of one second leaves a client on a busy machine (ASan, tests in
  // parallel) three seconds to answer.
  Harness h(HarnessOptions{.keepalive = 1s});
  std::string out;
  // Five ticks pass while the client answers: it stays connected.
  EXPECT_EQ(h.Paramiko("keepalive_answered", &out, {"TB_WAIT=5"}), 0) << out;
  EXPECT_EQ(h.log().Count("keepalive_timeout"), 0u);

  // A client that stops reading is dropped after three missed ticks.
  Proc p({"/usr/bin/python3", std::string(TB_TEST_DIR) + "/paramiko_client.py", "hold", std::to_string(h.port()),
          h.root(), h.key_file()},
         {"TB_CLIENTS=1"});
  ASSERT_TRUE(p.WaitLine("ready", 30s)) << p.output();
  // SIGSTOP freezes the client process, so its connection stops answering keepalives while the
  // socket stays open.
  p.Signal(SIGSTOP);
  // Exactly one timeout is logged, for the one frozen client.
  EXPECT_TRUE(h.WaitFor([&] { return h.log().Count("keepalive_timeout") == 1; }, 10s));
  EXPECT_TRUE(h.WaitFor([&] { return h.server().Connections() == 0; }, 5s));
  const log::Record* r = h.log().Find("keepalive_timeout");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->level, log::Level::kWarn);
  // The client is resumed so that it can run to the end and exit with status 0.
  p.Signal(SIGCONT);
  EXPECT_EQ(p.Wait(30s), 0) << p.output();
}

TEST(SshServerTest, IdleConnectionIsClosed) {
  // With one second of idleness allowed, the paramiko idle scenario must be closed by the server
  // well within 8 s.
  Harness h(HarnessOptions{.idle = 1s});
  std::string out;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(h.Paramiko("idle", &out), 0) << out;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  ASSERT_TRUE(h.WaitFor([&] { return h.log().Count("idle_timeout") == 1; }, 5s));
  const log::Record* r = h.log().Find("idle_timeout");
  ASSERT_NE(r, nullptr);
  std::vector<std::string> keys;
  for (auto& a : r->attrs) keys.push_back(a.key);
  // The record's attributes must be exactly these keys, in this order.
  EXPECT_EQ(keys, (std::vector<std::string>{"remote", "user", "minutes"}));
}

TEST(SshServerTest, StopEndsTenClients) {
  Harness h;
  Proc p({"/usr/bin/python3", std::string(TB_TEST_DIR) + "/paramiko_client.py", "hold", std::to_string(h.port()),
          h.root(), h.key_file()},
         {"TB_CLIENTS=10"});
  ASSERT_TRUE(p.WaitLine("ready", 60s)) << p.output();
  // The script prints "ready" once all ten sessions are open, so all ten must be counted here.
  EXPECT_EQ(h.server().Connections(), 10u);
  auto start = std::chrono::steady_clock::now();
  // Stop must end every open session, not only stop accepting new ones, in under 5 s.
  h.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(h.server().Connections(), 0u);
  // Each of the ten sessions had logged in, so each must log out once.
  EXPECT_EQ(h.logouts(), 10);
  // The accept failure after shutdown must not surface as an error from Serve.
  EXPECT_TRUE(h.serve_error().ok()) << h.serve_error().message();
  EXPECT_EQ(p.Wait(30s), 0) << p.output();
}

}  // namespace
}  // namespace tb::sftpd
