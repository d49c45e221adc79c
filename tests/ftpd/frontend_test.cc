// The program's FTP front end over the engine: sessions, login rules with
// the guard and the account store, the clients' confined file systems, the
// events it logs and the filter in front of the engine's records.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "auth/store.h"
#include "platform/thread.h"
#include "ftpd/ftpd.h"
#include "ftpd/harness.h"
#include "ftpd/minlevel.h"
#include "guard/guard.h"
#include "platform/password.h"

namespace tb::ftpd {
namespace {

using ::testing::HasSubstr;
using testing::Eventually;
using testing::FtpConn;
using testing::Reply;
using testing::RunShell;
using testing::TempDir;
using platform::UniqueFd;

// Bcrypt at cost 4 keeps hashing cheap, and the static cache hashes each password once per test
// binary even though every FrontEnd builds its accounts again.
std::string Hash(const std::string& pw) {
  static std::map<std::string, std::string> cache;
  auto& h = cache[pw];
  if (h.empty()) h = platform::BcryptHash(pw, 4).value();
  return h;
}

// Fills in one account of the store, with the password already hashed and the permissions passed
// through config::List.
config::UserConfig User(std::string name, std::string pw, std::string home, std::vector<std::string> perms) {
  config::UserConfig u;
  u.Username = std::move(name);
  u.PasswordHash = Hash(pw);
  u.Home = std::move(home);
  u.Permissions = config::List<std::string>(std::move(perms));
  return u;
}

struct FrontOptions {
  std::string proto = "ftp";
  std::string tls_mode;
  std::string passive_ports;
  int64_t max_failures = 0;
  bool require_tls_reuse = false;
};

// One front end on a free loopback port, with accounts alice (everything),
// bob (no delete) and carol (a home that cannot be made).
class FrontEnd {
 public:
  explicit FrontEnd(FrontOptions fo = {}) {
    // A plain file named blocked sits where carol's home folder would have to be created, so her
    // login takes the path where the home folder is unavailable.
    root.Write("blocked", "a file where carol's home folder should be");
    auto store = auth::NewStore({User("alice", "secret", "alice", {"read", "write", "delete", "list"}),
                                 User("bob", "builder", "bob", {"read", "write", "list"}),
                                 User("carol", "pw", "blocked/home", {"read", "list"})});
    EXPECT_TRUE(store.ok());
    config::SecurityConfig sec;
    sec.MaxLoginFailures = fo.max_failures;
    sec.BanMinutes = 10;
    log::Logger logger(logs);
    // The guard logs through the same capture as the server, so its blocked events show up in
    // Events.
    guard = guard::Guard::New(logger, sec);
    Options o;
    o.Config.Protocol = fo.proto;
    o.Config.Bind = "127.0.0.1";
    o.Config.Port = 0;
    o.Config.TLSMode = fo.tls_mode;
    o.Config.PassivePorts = fo.passive_ports;
    o.Config.RequireTLSReuse = fo.require_tls_reuse;
    o.RootDir = root.path();
    o.Users = *store;
    if (fo.proto == "ftps") o.TLS = testing::TestTLS();
    o.Guard = guard;
    o.Log = logger;
    auto s = New(std::move(o));
    EXPECT_TRUE(s.ok()) << s.error().message();
    srv = std::move(*s);
    Error err = srv->Listen();
    EXPECT_TRUE(err.ok()) << err.message();
    port = std::stoi(srv->Addr().substr(srv->Addr().rfind(':') + 1));
    // Serve blocks, so it runs on its own thread, and its result is kept for Stop to check after
    // the join.
    serve = std::thread([this] { serve_err = srv->Serve(); });
  }
  ~FrontEnd() { Stop(); }
  // The stopped flag lets a test call Stop early without the destructor stopping the server a
  // second time.
  void Stop() {
    if (stopped) return;
    stopped = true;
    EXPECT_TRUE(srv->Stop().ok());
    serve.join();
    EXPECT_TRUE(serve_err.ok()) << serve_err.message();
  }
  // Returns the captured records whose message equals name, in the order they were captured.
  std::vector<log::Record> Events(const std::string& name) {
    std::vector<log::Record> out;
    for (auto& r : logs->Records()) {
      if (r.message == name) out.push_back(std::move(r));
    }
    return out;
  }
  static std::string Attr(const log::Record& r, const std::string& key) {
    const log::Value* v = log::FindAttr(r, key);
    return v == nullptr ? "<none>" : log::ValueText(*v);
  }

  TempDir root;
  std::shared_ptr<log::CaptureHandler> logs = std::make_shared<log::CaptureHandler>(log::Level::kInfo);
  std::shared_ptr<guard::Guard> guard;
  std::unique_ptr<Server> srv;
  std::thread serve;
  Error serve_err;
  int port = 0;
  bool stopped = false;
};

TEST(FrontEndTest, ConnectLoginAndLeave) {
  FrontEnd f;
  {
    FtpConn c(f.port);
    ASSERT_EQ(c.greeting.code, 220);
    EXPECT_EQ(c.greeting.text, "220 Welcome\r\n");
    ASSERT_EQ(f.srv->Sessions(), 1u);
    auto list = f.srv->SessionList();
    // Before login the session is counted and listed, but with an empty user.
    EXPECT_EQ(list[0].User, "");
    EXPECT_EQ(list[0].Protocol, "ftp");
    ASSERT_TRUE(c.Login("alice", "secret"));
    EXPECT_EQ(f.srv->SessionList()[0].User, "alice");
    EXPECT_EQ(c.Cmd("QUIT").code, 221);
    EXPECT_TRUE(c.ClosedByPeer());
  }
  // The disconnect is logged after the client has gone, so the test waits for it before checking
  // that the session count has dropped to zero.
  ASSERT_TRUE(Eventually([&] { return f.Events("disconnect").size() == 1; }));
  EXPECT_EQ(f.srv->Sessions(), 0u);
  auto connect = f.Events("connect");
  ASSERT_EQ(connect.size(), 1u);
  EXPECT_EQ(FrontEnd::Attr(connect[0], "proto"), "ftp");
  EXPECT_THAT(FrontEnd::Attr(connect[0], "remote"), ::testing::StartsWith("127.0.0.1:"));
  auto login = f.Events("login");
  ASSERT_EQ(login.size(), 1u);
  EXPECT_EQ(FrontEnd::Attr(login[0], "user"), "alice");
  EXPECT_EQ(FrontEnd::Attr(login[0], "remote"), FrontEnd::Attr(connect[0], "remote"));
  // The engine's own INFO and DEBUG chatter stays out.
  EXPECT_EQ(f.Events("Starting...").size(), 0u);
  EXPECT_EQ(f.Events("command").size(), 0u);
}

TEST(FrontEndTest, WrongPasswordsAndBans) {
  FrontOptions fo;
  // Two wrong passwords from the loopback address reach the limit and block the address for
  // BanMinutes.
  fo.max_failures = 2;
  FrontEnd f(fo);
  FtpConn early(f.port);  // admitted before the ban
  ASSERT_EQ(early.greeting.code, 220);
  for (int i = 0; i < 2; ++i) {
    FtpConn c(f.port);
    ASSERT_EQ(c.Cmd("USER alice").code, 331);
    EXPECT_EQ(c.Cmd("PASS wrong").text, "530 Authentication error: invalid username or password\r\n");
    EXPECT_TRUE(c.ClosedByPeer());
  }
  ASSERT_EQ(f.Events("login_failed").size(), 2u);
  // Two failures produce only one blocked event, the one raised when the limit is reached.
  ASSERT_EQ(f.Events("blocked").size(), 1u);
  // The connection admitted earlier gets no password check.
  ASSERT_EQ(early.Cmd("USER alice").code, 331);
  EXPECT_EQ(early.Cmd("PASS secret").text,
            "530 Authentication error: too many wrong passwords; try again later\r\n");
  EXPECT_TRUE(early.ClosedByPeer());
  auto failed = f.Events("login_failed");
  // The third failure comes from the early connection, and only that one carries a reason
  // attribute.
  ASSERT_EQ(failed.size(), 3u);
  EXPECT_EQ(FrontEnd::Attr(failed[2], "reason"), "address is blocked");
  EXPECT_EQ(FrontEnd::Attr(failed[0], "reason"), "<none>");
  // New connections are refused by the guard before the engine sees them.
  FtpConn late(f.port);
  EXPECT_EQ(late.greeting.code, 0);
}

TEST(FrontEndTest, ReloginReplacesTheFileSystem) {
  FrontEnd f;
  FtpConn c(f.port);
  ASSERT_TRUE(c.Login("alice", "secret"));
  // The folder is made in alice's home, which is alice under the root.
  EXPECT_EQ(c.Cmd("MKD made-by-alice").code, 257);
  ASSERT_TRUE(c.Login("bob", "builder"));
  EXPECT_EQ(f.srv->SessionList()[0].User, "bob");
  EXPECT_EQ(f.srv->Sessions(), 1u);
  // Bob's home is another folder.
  EXPECT_EQ(c.Cmd("CWD made-by-alice").code, 550);
  EXPECT_TRUE(f.root.Exists("alice/made-by-alice"));
  // Bob's home folder exists on disk after his login.
  EXPECT_TRUE(f.root.Exists("bob"));
}

TEST(FrontEndTest, HomeUnavailable) {
  FrontEnd f;
  FtpConn c(f.port);
  ASSERT_EQ(c.Cmd("USER carol").code, 331);
  // The 530 reply closes the connection, and the cause goes to the log at error level with an
  // error attribute.
  EXPECT_EQ(c.Cmd("PASS pw").text, "530 Authentication error: home folder is unavailable\r\n");
  EXPECT_TRUE(c.ClosedByPeer());
  auto ev = f.Events("home_unavailable");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].level, log::Level::kError);
  EXPECT_NE(FrontEnd::Attr(ev[0], "error"), "<none>");
}

TEST(FrontEndTest, PlainServerRefusesTLS) {
  FrontEnd f;
  FtpConn c(f.port);
  Reply r = c.Cmd("AUTH TLS");
  EXPECT_THAT(r.text, HasSubstr("TLS is not enabled on this server"));
  // Any reply code of 400 or above counts, as long as the text says TLS is off.
  EXPECT_GE(r.code, 400);
}

TEST(FrontEndTest, TransfersThroughTheConfinedFileSystem) {
  FrontEnd f;
  TempDir local;
  std::string src = local.Write("up.txt", std::string(5000, 'u'));
  std::string base = "ftp://127.0.0.1:" + std::to_string(f.port) + "/";
  auto up = RunShell("curl -sS --user alice:secret -T " + src + " " + base + "up.txt");
  ASSERT_EQ(up.status, 0) << up.out;
  auto down = RunShell("curl -sS --user alice:secret -o " + local.path() + "/down.txt " + base + "up.txt");
  ASSERT_EQ(down.status, 0) << down.out;
  EXPECT_EQ(local.Read("down.txt"), std::string(5000, 'u'));
  // Paths cannot leave the home folder.
  auto escape = RunShell("curl -sS --user alice:secret " + base + "../blocked");
  EXPECT_NE(escape.status, 0);
  // The download event can be logged after curl has exited, so the test waits for it before
  // reading the events.
  ASSERT_TRUE(Eventually([&] { return f.Events("download").size() == 1; }));
  auto upload = f.Events("upload");
  ASSERT_EQ(upload.size(), 1u);
  // Logged paths are relative to the user's home, so the upload shows as /up.txt and not
  // /alice/up.txt.
  EXPECT_EQ(FrontEnd::Attr(upload[0], "path"), "/up.txt");
  EXPECT_EQ(FrontEnd::Attr(upload[0], "bytes"), "5000");
  EXPECT_EQ(FrontEnd::Attr(upload[0], "proto"), "ftp");
  EXPECT_EQ(FrontEnd::Attr(upload[0], "user"), "alice");
  EXPECT_EQ(FrontEnd::Attr(f.Events("download")[0], "bytes"), "5000");

  // Bob has no delete permission: STOR over an existing file is refused.
  f.root.Write("bob/keep.txt", "old");
  FtpConn c(f.port);
  ASSERT_TRUE(c.Login("bob", "builder"));
  // PASV comes first so the STOR reaches the file open and is refused there with 553.
  ASSERT_EQ(c.Cmd("PASV").code, 227);
  Reply r = c.Cmd("STOR keep.txt");
  EXPECT_EQ(r.code, 553);
  EXPECT_EQ(f.root.Read("bob/keep.txt"), "old");
  auto denied = f.Events("denied");
  ASSERT_EQ(denied.size(), 1u);
  EXPECT_EQ(FrontEnd::Attr(denied[0], "path"), "/keep.txt");
}

// Without delete, REST+STOR may resume an existing file but never write
// over the bytes it already holds; APPE keeps working.
TEST(FrontEndTest, NoDeleteMeansResumeButNoOverwrite) {
  FrontEnd f;
  f.root.Write("bob/keep.txt", "old content");
  TempDir local;
  // The script tries STOR with REST 2, 0 and 11 and then APPE, printing the first three characters
  // of each reply, or "refused" with the error's code.
  std::string script = local.Write("resume.py", R"PY(
import ftplib, io, sys
ftp = ftplib.FTP()
ftp.connect("127.0.0.1", int(sys.argv[1]))
ftp.login("bob", "builder")
for rest, data in ((2, b"XY"), (0, b"new"), (11, b"+tail")):
    try:
        print(rest, ftp.storbinary("STOR keep.txt", io.BytesIO(data), rest=rest)[:3])
    except ftplib.all_errors as e:
        print(rest, "refused", str(e)[:3])
print("appe", ftp.storbinary("APPE keep.txt", io.BytesIO(b"!"))[:3])
ftp.quit()
)PY");
  auto run = RunShell("/usr/bin/python3 " + script + " " + std::to_string(f.port));
  ASSERT_EQ(run.status, 0) << run.out;
  EXPECT_THAT(run.out, HasSubstr("2 refused"));
  EXPECT_THAT(run.out, HasSubstr("0 refused"));
  EXPECT_THAT(run.out, HasSubstr("11 226"));
  EXPECT_THAT(run.out, HasSubstr("appe 226"));
  // REST 11 is the length of "old content", so that STOR only adds bytes past the end; "+tail" and
  // then APPE's "!" give the expected text.
  EXPECT_EQ(f.root.Read("bob/keep.txt"), "old content+tail!");
  // REST 2 opens without truncating and is stopped at its first write;
  // REST 0 is a plain STOR, which would truncate, so its open is refused.
  ASSERT_TRUE(Eventually([&] { return f.Events("denied").size() == 2; }));
  auto denied = f.Events("denied");
  EXPECT_EQ(FrontEnd::Attr(denied[0], "op"), "write");
  EXPECT_EQ(FrontEnd::Attr(denied[1], "op"), "open");
  for (const auto& d : denied) EXPECT_EQ(FrontEnd::Attr(d, "path"), "/keep.txt");
}

TEST(FrontEndTest, PassiveRangeFromTheConfiguration) {
  FrontOptions fo;
  // Each process gets its own block of 20 ports from its pid, so parallel test runs do not
  // collide: pid 12345 gives 40000 + 345 * 20 = 46900, and the range 46900-46919.
  int first = 40000 + (getpid() % 1000) * 20;
  fo.passive_ports = std::to_string(first) + "-" + std::to_string(first + 19);
  FrontEnd f(fo);
  FtpConn c(f.port);
  ASSERT_TRUE(c.Login("alice", "secret"));
  for (int i = 0; i < 5; ++i) {
    Reply r = c.Cmd("EPSV");
    ASSERT_EQ(r.code, 229);
    // EPSV replies carry the port between "|||" and "|", and stoi stops at the closing "|".
    int port = std::stoi(r.text.substr(r.text.find("|||") + 3));
    EXPECT_GE(port, first);
    EXPECT_LE(port, first + 19);
  }
}

TEST(FrontEndTest, StopAndDisconnect) {
  FrontEnd f;
  FtpConn a(f.port), b(f.port), c(f.port);
  ASSERT_TRUE(a.Login("alice", "secret"));
  ASSERT_EQ(b.greeting.code, 220);
  ASSERT_EQ(c.greeting.code, 220);
  ASSERT_EQ(f.srv->Sessions(), 3u);
  std::string id;
  for (const auto& s : f.srv->SessionList()) {
    if (s.User == "alice") id = s.ID;
  }
  ASSERT_FALSE(id.empty());
  // Only alice's session is cut; b and c are still connected, with no user logged in.
  EXPECT_TRUE(f.srv->Disconnect(id));
  EXPECT_TRUE(a.ClosedByPeer());
  ASSERT_TRUE(Eventually([&] { return f.srv->Sessions() == 2u; }));
  f.Stop();
  EXPECT_TRUE(b.ClosedByPeer());
  EXPECT_TRUE(c.ClosedByPeer());
  // Stop does not wait for the clients' threads; each ends and logs.
  EXPECT_TRUE(Eventually([&] { return f.Events("disconnect").size() == 3u; }));
  EXPECT_TRUE(Eventually([&] { return f.srv->Sessions() == 0u; }));
}

// A control connection whose thread cannot be started is closed before the
// greeting, logged once and given back to the guard; a transfer whose
// thread cannot be started fails alone. The server serves on.
TEST(FrontEndTest, FailedThreadStartsRefuseOnlyTheirWork) {
  FrontEnd f;
  f.root.Write("alice/f.txt", "data");
  // The next thread start fails, and that start is the connection thread of the connection opened
  // below.
  platform::Thread::TEST_FailStarts(1);
  {
    FtpConn refused(f.port);
    EXPECT_EQ(refused.greeting.code, 0);
    EXPECT_TRUE(refused.ClosedByPeer());
  }
  auto ev = f.Events("refused");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].level, log::Level::kWarn);
  EXPECT_EQ(FrontEnd::Attr(ev[0], "proto"), "ftp");
  // Unlike the connect event, the refused event carries the address without a port.
  EXPECT_EQ(FrontEnd::Attr(ev[0], "remote"), "127.0.0.1");
  EXPECT_EQ(FrontEnd::Attr(ev[0], "reason"), "server cannot start a connection thread");
  EXPECT_TRUE(f.Events("connect").empty());
  // The refused connection is given back to the guard, so its count of open connections drops to
  // zero.
  EXPECT_TRUE(Eventually([&] { return f.guard->OpenConnections() == 0; }));

  FtpConn c(f.port);
  ASSERT_TRUE(c.Login("alice", "secret"));
  // The data connection is opened before the failure is armed, so the failed start hits the
  // transfer's thread.
  UniqueFd data = c.Pasv();
  ASSERT_TRUE(data.valid());
  platform::Thread::TEST_FailStarts(1);
  // The transfer is accepted with 150 and then fails with 451 on the control connection, which
  // still answers NOOP.
  EXPECT_EQ(c.Cmd("RETR f.txt").code, 150);
  EXPECT_EQ(c.Read().code, 451);
  EXPECT_EQ(c.Cmd("NOOP").code, 200);
  ASSERT_TRUE(Eventually([&] { return f.Events("download_failed").size() == 1u; }));
  EXPECT_EQ(f.srv->Sessions(), 1u);
}

TEST(FrontEndTest, FtpsExplicitAndImplicit) {
  for (std::string mode : {"explicit", "implicit"}) {
    SCOPED_TRACE(mode);
    FrontOptions fo;
    fo.proto = "ftps";
    fo.tls_mode = mode;
    FrontEnd f(fo);
    TempDir local;
    std::string src = local.Write("x.bin", std::string(100000, 'x'));
    // Implicit mode starts TLS at connect time, so it uses the ftps URL; explicit mode connects in
    // plain text and curl upgrades it because of --ssl-reqd.
    std::string url = (mode == "implicit" ? "ftps" : "ftp") + std::string("://127.0.0.1:") +
                      std::to_string(f.port) + "/x.bin";
    auto up = RunShell("curl -sS -k --ssl-reqd --user alice:secret -T " + src + " " + url);
    ASSERT_EQ(up.status, 0) << up.out;
    EXPECT_EQ(f.root.Read("alice/x.bin"), std::string(100000, 'x'));
    if (mode == "explicit") {
      FtpConn c(f.port);
      // On an explicit server, USER sent before AUTH TLS is refused with 421.
      EXPECT_EQ(c.Cmd("USER alice").text, "421 TLS is required\r\n");
    }
  }
  Options o;
  o.Config.Protocol = "ftps";
  // New checks the configuration before any listening: ftps without a TLS configuration fails, and
  // so does the reversed passive range 9-1.
  auto s = New(o);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "ftps: no TLS configuration");
  o.Config.Protocol = "ftp";
  o.Config.PassivePorts = "9-1";
  EXPECT_FALSE(New(o).ok());
}

// An FTPS upload by a client that resumes the control connection's TLS
// session; its data stream ends with close_notify (unwrap) or is cut (the
// socket shut down without it), or the client does not resume at all.
const char kUploadScript[] = R"PY(
import ftplib, socket, ssl, sys
port, reuse, end = int(sys.argv[1]), sys.argv[2] == "reuse", sys.argv[3]
class FTPS(ftplib.FTP_TLS):
    def ntransfercmd(self, cmd, rest=None):
        conn, size = ftplib.FTP.ntransfercmd(self, cmd, rest)
        session = self.sock.session if reuse else None
        return self.context.wrap_socket(conn, server_hostname=self.host, session=session), size
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
ftp = FTPS(context=ctx)
ftp.connect("127.0.0.1", port)
ftp.auth()
ftp.login("alice", "secret")
ftp.prot_p()
conn = ftp.transfercmd("STOR up.bin")
try:
    conn.sendall(b"u" * 300000)
    if end == "cut":
        conn.shutdown(socket.SHUT_RDWR)
    else:
        conn.unwrap()
except OSError:
    pass  # the server closed first
conn.close()
try:
    print(ftp.voidresp())
except ftplib.all_errors as e:
    print(e)
ftp.quit()
)PY";

TEST(FrontEndTest, FtpsRequireTLSReuse) {
  struct Case {
    bool require;
    const char* client;  // "reuse" or "fresh"
    const char* end;     // "clean" or "cut"
    const char* want_reply;
    const char* want_event;
    const char* want_error;  // part of the event's "error", if any
  } cases[] = {
      // Without the setting a cut stream counts as the whole file.
      {false, "reuse", "cut", "226 Transfer complete.", "upload", nullptr},
      {false, "fresh", "clean", "226 Transfer complete.", "upload", nullptr},
      {true, "reuse", "clean", "226 Transfer complete.", "upload", nullptr},
      {true, "reuse", "cut", "426 Connection closed; transfer aborted.", "upload_failed",
       "stream ended without close_notify"},
      {true, "fresh", "clean", "425 TLS session of data connection not resumed.", "upload_failed",
       "tls session not resumed"},
  };
  TempDir local;
  std::string script = local.Write("upload.py", kUploadScript);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.require ? "required, " : "not required, ") + c.client + ", " + c.end);
    FrontOptions fo;
    fo.proto = "ftps";
    fo.tls_mode = "explicit";
    fo.require_tls_reuse = c.require;
    FrontEnd f(fo);
    auto r = RunShell("/usr/bin/python3 " + script + " " + std::to_string(f.port) + " " + c.client + " " + c.end);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, std::string(c.want_reply) + "\n");
    ASSERT_TRUE(Eventually([&] { return f.Events(c.want_event).size() == 1; }));
    auto ev = f.Events(c.want_event)[0];
    EXPECT_EQ(FrontEnd::Attr(ev, "path"), "/up.bin");
    if (c.want_error == nullptr) {
      EXPECT_EQ(FrontEnd::Attr(ev, "bytes"), "300000");
      EXPECT_EQ(f.root.Read("alice/up.bin"), std::string(300000, 'u'));
    } else {
      EXPECT_THAT(FrontEnd::Attr(ev, "error"), HasSubstr(c.want_error));
    }
    // A refused data connection is reported under the engine's words.
    auto refused = f.Events("data connection refused: tls session not resumed");
    // Only the case answered with 425 logs the engine's refusal record, and that record carries
    // the proto attribute.
    EXPECT_EQ(refused.size(), std::string(c.want_reply).starts_with("425") ? 1u : 0u);
    for (const auto& e : refused) EXPECT_EQ(FrontEnd::Attr(e, "proto"), "ftps");
  }
}

TEST(MinLevelTest, FiltersTheEngineRecords) {
  auto cap = std::make_shared<log::CaptureHandler>(log::Level::kInfo);
  log::Logger program = log::Logger(cap).With({log::Str("proto", "ftp")});
  // minLevel wraps the program's logger for the engine: DEBUG is dropped, along with the engine's
  // INFO start-up line.
  log::Logger engine(std::make_shared<minLevel>(program));
  EXPECT_FALSE(engine.Enabled(log::Level::kDebug));
  EXPECT_TRUE(engine.Enabled(log::Level::kInfo));
  EXPECT_TRUE(engine.Enabled(log::Level::kWarn));
  engine.Info("Starting...");
  engine.Debug("command", {log::Str("verb", "NOOP")});
  engine.Info("Client IDLE timeout", {log::Uint("clientId", 7), log::Str("err", "read: i/o timeout")});
  engine.Warn("passive listener failed", {log::Str("err", "x")});
  engine.Error("could not start a client thread");
  auto recs = cap->Records();
  // Of the five calls, Starting... and the debug command are dropped; the idle timeout is renamed
  // idle_timeout and keeps the program's proto attribute as well as its own attributes.
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].message, "idle_timeout");
  EXPECT_EQ(recs[0].level, log::Level::kInfo);
  EXPECT_EQ(log::ValueText(*log::FindAttr(recs[0], "proto")), "ftp");
  EXPECT_EQ(log::ValueText(*log::FindAttr(recs[0], "clientId")), "7");
  EXPECT_EQ(log::ValueText(*log::FindAttr(recs[0], "err")), "read: i/o timeout");
  EXPECT_EQ(recs[1].message, "passive listener failed");
  EXPECT_EQ(recs[1].level, log::Level::kWarn);
  EXPECT_EQ(recs[2].level, log::Level::kError);

  // A program handler that keeps only WARN and above: INFO is off too.
  auto warn_only = std::make_shared<log::CaptureHandler>(log::Level::kWarn);
  log::Logger e2(std::make_shared<minLevel>(log::Logger(warn_only)));
  // Whether a level is enabled follows the program handler, so with a WARN-only handler INFO is
  // off as well.
  EXPECT_FALSE(e2.Enabled(log::Level::kInfo));
  // WithAttrs returns a handler whose records carry the extra attribute through to the program's
  // capture.
  auto with = minLevel(program).WithAttrs({log::Str("extra", "1")});
  log::Logger(with).Warn("w");
  EXPECT_EQ(log::ValueText(*log::FindAttr(cap->Records().back(), "extra")), "1");
}

}  // namespace
}  // namespace tb::ftpd
