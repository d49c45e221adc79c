// The engine's control connection, spoken to with a raw client: replies and
// their codes, login rules, TLS rules, data-connection safety and transfers
// that run beside the control connection.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <future>
#include <optional>
#include <thread>

#include "ftpd/harness.h"

namespace tb::ftpd::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using engine::TLSRequirement;

// One connection runs every case, and the after_login cases depend on order. CDUP undoes the CWD
// before it, the second MDTM sees the time just set by MFMT, and each RNTO relies on the RNFR
// before it.
TEST(SessionTest, GreetingLoginAndBasicReplies) {
  Harness h(TestSettings());
  FtpConn c(h.port());
  EXPECT_EQ(c.greeting.code, 220);
  EXPECT_THAT(c.greeting.text, HasSubstr("Welcome"));
  struct Case {
    std::string cmd;
    int code;
    std::string has;
  } before_login[] = {
      {"PWD", 530, "login"},
      {"SYST", 215, "UNIX Type: L8"},
      {"NOOP", 200, ""},
      {"FEAT", 211, " MLST type*;size*;modify*;perm*;unix.mode*;\r\n"},
      {"HELP", 214, ""},
      {"PASS x", 503, ""},
      {"XYZZY", 500, ""},
      {"TOOLONGVERB", 500, ""},
      {"RETR", 530, ""},
  };
  for (const auto& k : before_login) {
    SCOPED_TRACE(k.cmd);
    Reply r = c.Cmd(k.cmd);
    EXPECT_EQ(r.code, k.code) << r.text;
    EXPECT_THAT(r.text, HasSubstr(k.has));
  }
  ASSERT_TRUE(c.Login());
  // Written after login but before any command touches it, so the session finds the file on disk.
  h.root.Write("dir/f.txt", "hello");
  struct Case2 {
    std::string cmd;
    int code;
    std::string has;
  } after_login[] = {
      {"PWD", 257, "\"/\" is the current directory"},
      {"CWD dir", 250, ""},
      {"XPWD", 257, "\"/dir\""},
      {"CDUP", 250, ""},
      {"CWD nope", 550, ""},
      {"CWD dir/f.txt", 550, ""},
      {"TYPE I", 200, "Binary"},
      {"TYPE A", 200, "ASCII"},
      {"TYPE E", 504, ""},
      {"MODE S", 200, ""},
      {"MODE B", 504, ""},
      {"STRU F", 200, ""},
      {"STRU R", 504, ""},
      {"OPTS UTF8 ON", 200, ""},
      {"OPTS MLST type;size;", 200, ""},
      {"OPTS BOGUS", 501, ""},
      {"SIZE dir/f.txt", 213, "213 5\r\n"},
      {"SIZE dir", 550, ""},
      {"MDTM dir/f.txt", 213, ""},
      {"MFMT 20200102030405 dir/f.txt", 213, "Modify=20200102030405; dir/f.txt"},
      {"MDTM dir/f.txt", 213, "213 20200102030405\r\n"},
      {"MFMT 2020 dir/f.txt", 501, ""},
      {"MLST dir/f.txt", 250, " type=file;size=5;modify=20200102030405;perm=adfrw;unix.mode=0644; /dir/f.txt\r\n"},
      {"ALLO 100", 202, ""},
      {"SITE CHMOD 777 x", 502, "disabled"},
      {"REST abc", 501, ""},
      {"REST -1", 501, ""},
      {"REST 10", 350, ""},
      {"RNTO x", 503, ""},
      {"RNFR nothing", 550, ""},
      {"RETR dir/f.txt", 425, "PORT or PASV"},
      {"ABOR", 225, ""},
      {"PBSZ 0", 503, ""},
      {"PROT P", 503, ""},
      {"EPSV 3", 522, ""},
      {"MKD a \"quoted\" name", 257, "\"/a \"\"quoted\"\" name\" created"},
      {"MKD ünï cødé", 257, "\"/ünï cødé\" created"},
      {"RMD ünï cødé", 250, ""},
      {"RNFR dir/f.txt", 350, ""},
      {"RNTO dir/g.txt", 250, ""},
      {"DELE dir", 550, ""},
      {"DELE dir/g.txt", 250, ""},
      {"DELE dir/g.txt", 550, "No such file"},
      {"RMD /", 550, ""},
  };
  for (const auto& k : after_login) {
    SCOPED_TRACE(k.cmd);
    Reply r = c.Cmd(k.cmd);
    EXPECT_EQ(r.code, k.code) << r.text;
    EXPECT_THAT(r.text, HasSubstr(k.has));
  }
  // The folder on disk has the plain name; only the reply doubled the quotes.
  EXPECT_TRUE(h.root.Exists("a \"quoted\" name"));
  Reply st = c.Cmd("STAT");
  EXPECT_EQ(st.code, 211);
  EXPECT_THAT(st.text, HasSubstr("Logged in as alice"));
  EXPECT_THAT(st.text, ::testing::EndsWith("\r\n211 tarnbay\r\n"));
  Reply ls = c.Cmd("STAT /");
  EXPECT_EQ(ls.code, 213);
  EXPECT_THAT(ls.text, HasSubstr(" drwxr-xr-x 1 ftp ftp"));
  EXPECT_THAT(ls.text, HasSubstr("a \"quoted\" name\r\n"));
  // QUIT is answered first, and then the server closes the socket.
  EXPECT_EQ(c.Cmd("QUIT").code, 221);
  EXPECT_TRUE(c.ClosedByPeer());
}

// A wrong password gets 530 with the driver's error text, ends the connection, and calls AuthUser
// exactly once.
TEST(SessionTest, FailedLoginClosesAndCountsOnce) {
  Harness h(TestSettings());
  FtpConn c(h.port());
  ASSERT_EQ(c.Cmd("USER alice").code, 331);
  Reply r = c.Cmd("PASS wrong");
  EXPECT_EQ(r.code, 530);
  EXPECT_EQ(r.text, "530 Authentication error: invalid username or password\r\n");
  EXPECT_TRUE(c.ClosedByPeer());
  EXPECT_EQ(h.driver->auth_calls.load(), 1);
}

TEST(SessionTest, ReloginKeepsOnlyTheLastFileSystem) {
  Harness h(TestSettings());
  {
    FtpConn c(h.port());
    ASSERT_TRUE(c.Login("alice", "secret"));
    // The second login replaces the first one's marker in the client slot, so only one stays
    // alive.
    ASSERT_TRUE(c.Login("bob", "builder"));
    EXPECT_EQ(h.driver->live_fs.load(), 1);
    EXPECT_EQ(c.Cmd("USER alice").code, 331);
    // A fresh USER drops the session back to not logged in until PASS succeeds.
    EXPECT_EQ(c.Cmd("PWD").code, 530);  // the new login is not complete
    EXPECT_EQ(c.Cmd("PASS secret").code, 230);
    EXPECT_EQ(c.Cmd("QUIT").code, 221);
    EXPECT_TRUE(c.ClosedByPeer());
  }
  // Polls for up to about 2 s so that live_fs is read after ClientDisconnected has cleared the
  // slot.
  for (int i = 0; i < 100 && h.driver->disconnected.load() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(h.driver->disconnected.load(), 1);
  EXPECT_EQ(h.driver->live_fs.load(), 0);
}

TEST(SessionTest, TLSRules) {
  {
    // Plain server: AUTH is refused with the driver's text.
    Harness h(TestSettings(), /*with_tls=*/false);
    FtpConn c(h.port());
    Reply r = c.Cmd("AUTH TLS");
    // 431 carries the error from GetTLSConfig, since this harness was built without TLS.
    EXPECT_EQ(r.code, 431);
    EXPECT_THAT(r.text, HasSubstr("TLS is not enabled on this server"));
    EXPECT_EQ(c.Cmd("AUTH KERBEROS").code, 504);
    EXPECT_TRUE(c.Login());
  }
  {
    // Explicit FTPS: login before AUTH is 421 and the end.
    Harness h(TestSettings(TLSRequirement::kMandatory));
    FtpConn c(h.port());
    Reply r = c.Cmd("USER alice");
    // With mandatory TLS, a USER sent in clear gets 421 and the connection ends before AuthUser
    // runs.
    EXPECT_EQ(r.text, "421 TLS is required\r\n");
    EXPECT_TRUE(c.ClosedByPeer());
    EXPECT_EQ(h.driver->auth_calls.load(), 0);
  }
  {
    // After AUTH TLS: login works, PROT C is refused, transfers need PROT P.
    Harness h(TestSettings(TLSRequirement::kMandatory));
    FtpConn c(h.port());
    EXPECT_THAT(c.Cmd("FEAT").text, HasSubstr(" AUTH TLS\r\n"));
    ASSERT_EQ(c.Cmd("AUTH TLS").code, 234);
    ASSERT_TRUE(c.StartTLS());
    ASSERT_TRUE(c.Login());
    // A second AUTH on a session already under TLS is refused.
    EXPECT_EQ(c.Cmd("AUTH TLS").code, 503);
    EXPECT_EQ(c.Cmd("PBSZ 0").code, 200);
    EXPECT_EQ(c.Cmd("PROT C").code, 534);
    EXPECT_EQ(c.Cmd("PROT S").code, 536);
    ASSERT_EQ(c.Cmd("PASV").code, 227);
    // On a mandatory-TLS server a listing is refused with 521 until PROT P, even with a passive
    // port open.
    EXPECT_EQ(c.Cmd("LIST").code, 521);
    EXPECT_EQ(c.Cmd("PROT P").code, 200);
  }
  {
    // Implicit FTPS: TLS from the first byte.
    Harness h(TestSettings(TLSRequirement::kImplicit));
    FtpConn c(h.port(), "", /*implicit_tls=*/true);
    EXPECT_EQ(c.greeting.code, 220);
    EXPECT_TRUE(c.Login());
  }
}

TEST(SessionTest, PassiveRangeAndAnnouncedHost) {
  engine::Settings s = TestSettings();
  // The range is spread by pid so test processes running side by side use different ports: pid
  // 1234 gives 50000+234*20 = 54680, so ports 54680 to 54682.
  s.passive_port_start = 50000 + (getpid() % 500) * 20;
  s.passive_port_end = s.passive_port_start + 2;
  s.public_host = "10.1.2.3";
  Harness h(s);
  FtpConn c(h.port());
  ASSERT_TRUE(c.Login());
  // Twelve passive requests over three ports can only succeed if each new PASV or EPSV frees the
  // listener opened before it.
  for (int i = 0; i < 6; ++i) {
    Reply r = c.Cmd("PASV");
    ASSERT_EQ(r.code, 227) << r.text;
    int a, b, cc, d, p1, p2;
    ASSERT_EQ(sscanf(r.text.c_str() + r.text.find('('), "(%d,%d,%d,%d,%d,%d)", &a, &b, &cc, &d, &p1, &p2), 6);
    EXPECT_EQ(std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(cc) + "." + std::to_string(d),
              "10.1.2.3");
    EXPECT_GE(p1 * 256 + p2, s.passive_port_start);
    EXPECT_LE(p1 * 256 + p2, s.passive_port_end);
    Reply e = c.Cmd("EPSV");
    ASSERT_EQ(e.code, 229);
  }
  // After EPSV ALL, both PASV and PORT get 503.
  EXPECT_EQ(c.Cmd("EPSV ALL").code, 200);
  EXPECT_EQ(c.Cmd("PASV").code, 503);
  EXPECT_EQ(c.Cmd("PORT 127,0,0,1,200,1").code, 503);
}

TEST(SessionTest, DataConnectionSafety) {
  Harness h(TestSettings());
  h.root.Write("f", "data");
  FtpConn c(h.port());
  ASSERT_TRUE(c.Login());
  // No FTP bounce: active connections only to the control peer.
  EXPECT_EQ(c.Cmd("PORT 10,0,0,1,200,1").code, 501);
  EXPECT_EQ(c.Cmd("EPRT |1|127.0.0.2|5000|").code, 501);
  EXPECT_EQ(c.Cmd("PORT 127,0,0,1,0,0").code, 501);
  EXPECT_EQ(c.Cmd("PORT garbage").code, 501);
  // A passive connection from another address is not taken: the transfer
  // times out as if nobody had come.
  UniqueFd thief = c.Pasv("127.0.0.2");
  ASSERT_TRUE(thief.valid());
  Reply r = c.Cmd("RETR f");
  EXPECT_EQ(r.code, 150);
  // The 425 comes only after the 3 s data timeout from TestSettings, since the foreign connection
  // is never used.
  EXPECT_EQ(c.Read().code, 425);
  EXPECT_EQ(ReadAll(thief.get(), 500), "");
  auto closed = h.driver->files->Closed();
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_THAT(closed[0].transfer_error, HasSubstr("data connection"));
  EXPECT_NE(h.logs->Find("data connection from a foreign address refused"), nullptr);
}

TEST(SessionTest, ClientThatNeverOpensTheDataConnection) {
  Harness h(TestSettings());
  h.root.Write("f", "data");
  FtpConn c(h.port());
  ASSERT_TRUE(c.Login());
  ASSERT_EQ(c.Cmd("PASV").code, 227);
  // The transfer now waits for a data connection that never comes.
  EXPECT_EQ(c.Cmd("RETR f").code, 150);
  // The control connection stays responsive meanwhile.
  EXPECT_EQ(c.Cmd("NOOP").code, 200);
  // Reads the 425 the transfer sends once the data timeout passes, allowing up to 10 s.
  Reply r = c.Read(10000);
  EXPECT_EQ(r.code, 425) << r.text;
  EXPECT_EQ(c.Cmd("PWD").code, 257);
}

TEST(SessionTest, ActiveTransferAndRestart) {
  Harness h(TestSettings());
  h.root.Write("f", "0123456789");
  FtpConn c(h.port());
  ASSERT_TRUE(c.Login());
  auto l = TcpListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  int port = (*l)->port();
  // The test is its own active-mode listener; its port is split as port/256 and port%256, so 40000
  // becomes 156,64.
  ASSERT_EQ(c.Cmd("PORT 127,0,0,1," + std::to_string(port / 256) + "," + std::to_string(port % 256)).code, 200);
  // REST 4 skips the first four bytes, so "0123456789" arrives as "456789".
  EXPECT_EQ(c.Cmd("REST 4").code, 350);
  EXPECT_EQ(c.Cmd("RETR f").code, 150);
  auto d = (*l)->Accept();
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(ReadAll(d->get()), "456789");
  d->reset();
  EXPECT_EQ(c.Read().code, 226);
  // Upload with EPRT, then APPE.
  ASSERT_EQ(c.Cmd("EPRT |1|127.0.0.1|" + std::to_string(port) + "|").code, 200);
  EXPECT_EQ(c.Cmd("STOR up").code, 150);
  auto d2 = (*l)->Accept();
  ASSERT_TRUE(d2.ok());
  ASSERT_EQ(::send(d2->get(), "abc", 3, 0), 3);
  // Closing the data socket ends the upload in stream mode, which brings the 226.
  d2->reset();
  EXPECT_EQ(c.Read().code, 226);
  ASSERT_EQ(c.Cmd("EPRT |1|127.0.0.1|" + std::to_string(port) + "|").code, 200);
  EXPECT_EQ(c.Cmd("APPE up").code, 150);
  auto d3 = (*l)->Accept();
  ASSERT_TRUE(d3.ok());
  ASSERT_EQ(::send(d3->get(), "def", 3, 0), 3);
  d3->reset();
  EXPECT_EQ(c.Read().code, 226);
  // APPE adds to the existing file instead of replacing it.
  EXPECT_EQ(h.root.Read("up"), "abcdef");
}

TEST(SessionTest, AborAndStatDuringATransfer) {
  Harness h(TestSettings());
  FtpConn c(h.port());
  ASSERT_TRUE(c.Login());
  UniqueFd d = c.Pasv();
  ASSERT_TRUE(d.valid());
  ASSERT_EQ(c.Cmd("STOR slow").code, 150);
  ASSERT_EQ(::send(d.get(), "partial", 7, 0), 7);
  // The pause gives the server time to take the 7 bytes before STAT reports progress.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  Reply st = c.Cmd("STAT");
  EXPECT_EQ(st.code, 211);
  EXPECT_THAT(st.text, HasSubstr("Transferring /slow: 7 bytes so far"));
  c.Send("\xff\xf4\xff\xf2" "ABOR\r\n");
  Reply r1 = c.Read();
  // The aborted transfer's 426 comes first, then ABOR's own 226.
  EXPECT_EQ(r1.code, 426) << r1.text;
  Reply r2 = c.Read();
  EXPECT_EQ(r2.code, 226) << r2.text;
  auto closed = h.driver->files->Closed();
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].bytes, 7);
  EXPECT_EQ(closed[0].transfer_error, "transfer aborted");
  EXPECT_EQ(c.Cmd("NOOP").code, 200);
}

// ABOR before the client has opened the data connection ends the wait for
// it at once, long before the data timeout: whether it comes before the
// transfer waits for the connection, or while it does (a connection from a
// foreign address, refused and logged, shows that it is waiting).
TEST(SessionTest, AborWhileTheDataConnectionIsAwaited) {
  engine::Settings s = TestSettings();
  // With a 60 s data timeout, the 5 s reads below can only succeed if ABOR ends the wait.
  s.data_timeout = std::chrono::seconds(60);
  Harness h(s);
  h.root.Write("f", "data");
  FtpConn c(h.port());
  ASSERT_TRUE(c.Login());
  // The first pass aborts right after 150; the second first sends a foreign connection and waits
  // for its logged refusal, which shows the transfer is already waiting.
  for (bool waiting : {false, true}) {
    SCOPED_TRACE(waiting ? "waiting" : "at once");
    UniqueFd foreign;
    if (waiting) {
      foreign = c.Pasv("127.0.0.2");
      ASSERT_TRUE(foreign.valid());
    } else {
      ASSERT_EQ(c.Cmd("PASV").code, 227);
    }
    ASSERT_EQ(c.Cmd("RETR f").code, 150);
    if (waiting) {
      ASSERT_TRUE(
          Eventually([&] { return h.logs->Find("data connection from a foreign address refused") != nullptr; }));
    }
    c.Send("ABOR\r\n");
    Reply r1 = c.Read(5000);
    EXPECT_EQ(r1.code, 426) << r1.text;
    Reply r2 = c.Read(5000);
    EXPECT_EQ(r2.code, 226) << r2.text;
  }
  auto closed = h.driver->files->Closed();
  ASSERT_EQ(closed.size(), 2u);
  for (const auto& f : closed) EXPECT_FALSE(f.transfer_error.empty());
  EXPECT_EQ(c.Cmd("NOOP").code, 200);
}

TEST(SessionTest, StorOverExistingFileRefusedByTheFileSystem) {
  Harness h(TestSettings());
  h.root.Write("keep", "old");
  FtpConn c(h.port());
  // bob's DirFS refuses overwriting, so STOR on an existing name gets 553 without a 150 and the
  // file keeps its content.
  ASSERT_TRUE(c.Login("bob", "builder"));
  UniqueFd d = c.Pasv();
  Reply r = c.Cmd("STOR keep");
  EXPECT_EQ(r.code, 553);
  EXPECT_THAT(r.text, HasSubstr("Permission denied"));
  EXPECT_EQ(h.root.Read("keep"), "old");
  // A new name works.
  d = c.Pasv();
  ASSERT_EQ(c.Cmd("STOR new").code, 150);
  ::send(d.get(), "x", 1, 0);
  d.reset();
  EXPECT_EQ(c.Read().code, 226);
}

TEST(SessionTest, IdleTimeout) {
  engine::Settings s = TestSettings();
  s.idle_timeout = std::chrono::seconds(1);
  Harness h(s);
  FtpConn c(h.port());
  ASSERT_TRUE(c.Login());
  // A transfer longer than the idle time does not count as idle, and the
  // idle time starts again when it ends.
  UniqueFd d = c.Pasv();
  ASSERT_EQ(c.Cmd("STOR slow").code, 150);
  // Four sends 500 ms apart span about two seconds, twice the idle timeout, and the session still
  // survives.
  for (int i = 0; i < 4; ++i) {
    ::send(d.get(), "x", 1, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  d.reset();
  EXPECT_EQ(c.Read().code, 226);
  EXPECT_EQ(c.Cmd("NOOP").code, 200);
  // No command is sent after NOOP, so this Read waits for the 421 from the idle timer.
  Reply r = c.Read(5000);
  EXPECT_EQ(r.code, 421);
  EXPECT_TRUE(c.ClosedByPeer());
  // Polls for the disconnect so that the idle record has been logged before the search.
  for (int i = 0; i < 100 && h.driver->disconnected.load() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A copy: the client's thread may still log, and Find's pointer is only
  // good until the next record.
  std::optional<log::Record> rec;
  for (const log::Record& r : h.logs->Records()) {
    if (!rec && r.message == "Client IDLE timeout") rec = r;
  }
  ASSERT_TRUE(rec.has_value());
  EXPECT_NE(log::FindAttr(*rec, "clientId"), nullptr);
  EXPECT_NE(log::FindAttr(*rec, "err"), nullptr);
}

TEST(SessionTest, StopClosesEveryClient) {
  Harness h(TestSettings());
  FtpConn a(h.port()), b(h.port());
  ASSERT_TRUE(a.Login());
  EXPECT_EQ(b.greeting.code, 220);
  UniqueFd d = a.Pasv();
  // Stop must end both the client that is mid-upload and the one that only got the greeting; the
  // open upload is recorded with an error.
  ASSERT_EQ(a.Cmd("STOR busy").code, 150);
  h.Stop();
  EXPECT_TRUE(a.ClosedByPeer());
  EXPECT_TRUE(b.ClosedByPeer());
  EXPECT_EQ(h.driver->disconnected.load(), 2);
  EXPECT_EQ(h.server->Clients(), 0u);
  auto closed = h.driver->files->Closed();
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_FALSE(closed[0].transfer_error.empty());
}

// Stop closes and returns; a client thread busy in a password check ends
// after it, and Wait sees it gone.
TEST(SessionTest, StopDoesNotWaitForABusyClient) {
  Harness h(TestSettings());
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The hook blocks the client thread inside AuthUser until release is set.
  h.driver->on_auth = [released] { released.wait(); };
  FtpConn a(h.port());
  ASSERT_EQ(a.greeting.code, 220);
  ASSERT_EQ(a.Cmd("USER alice").code, 331);
  a.Send("PASS secret\r\n");
  ASSERT_TRUE(Eventually([&] { return h.driver->auth_calls.load() == 1; }));

  // Stop runs on another thread, so the test fails on the 5 s wait instead of hanging if Stop
  // waited for the busy client.
  auto stop = std::async(std::launch::async, [&] { h.server->Stop(); });
  ASSERT_EQ(stop.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  // While its thread is blocked, the client is still counted and not yet reported as disconnected.
  EXPECT_EQ(h.server->Clients(), 1u);
  EXPECT_EQ(h.driver->disconnected.load(), 0);

  // Releasing the hook lets the thread finish; Wait then returns with no clients left.
  release.set_value();
  h.server->Wait();
  EXPECT_EQ(h.server->Clients(), 0u);
  EXPECT_EQ(h.driver->disconnected.load(), 1);
  EXPECT_TRUE(a.ClosedByPeer());
}

TEST(SessionTest, CloseClientById) {
  Harness h(TestSettings());
  FtpConn a(h.port());
  ASSERT_EQ(a.greeting.code, 220);
  auto ids = h.driver->Ids();
  ASSERT_EQ(ids.size(), 1u);
  // Closing by the id recorded at connect succeeds; an id not in use, such as ids[0]+1000, gives
  // false.
  EXPECT_TRUE(h.server->CloseClient(ids[0]));
  EXPECT_TRUE(a.ClosedByPeer());
  EXPECT_FALSE(h.server->CloseClient(ids[0] + 1000));
}

}  // namespace
}  // namespace tb::ftpd::testing
