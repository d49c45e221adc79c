// Hostile and broken clients: overlong lines, garbage, handshakes that never
// finish, clients that vanish mid-transfer, and many abandoned connections
// that must leave no descriptor or thread behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>

#include "ftpd/harness.h"

namespace tb::ftpd::testing {
namespace {

using ::testing::HasSubstr;
using engine::TLSRequirement;


TEST(RobustnessTest, OverlongLinesAndGarbage) {
  Harness h(TestSettings());
  FtpConn c(h.port());
  ASSERT_EQ(c.greeting.code, 220);
  // 1 MiB without a line end: refused once, nothing buffered, connection
  // still usable after the line finally ends.
  std::string flood(1 << 20, 'A');
  c.Send(flood);
  Reply r = c.Read();
  EXPECT_EQ(r.code, 500);
  EXPECT_THAT(r.text, HasSubstr("too long"));
  c.Send("\r\n");
  EXPECT_EQ(c.Cmd("NOOP").code, 200);
  struct Case {
    std::string raw;
    int code;
  } cases[] = {
      {"\r\n", 500},                      // empty line
      {"   \r\n", 500},
      {"US ER x\r\n", 500},
      {"\x01\x02\x03\r\n", 500},
      {std::string("USER a\0b\r\n", 10), 501},
      {"noop\r\n", 200},                  // verbs in any case
      {"\xff\xfb\x18NOOP\r\n", 200},      // Telnet option negotiation
      {"PORT 1,2,3\r\n", 530},            // needs login first
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.raw);
    c.Send(k.raw);
    EXPECT_EQ(c.Read().code, k.code);
  }
}

// A name with a carriage return or a line feed (made by the client, or
// found on disk) stays inside its reply line: CR goes out as CR NUL, LF as
// NUL, and no forged reply follows.
TEST(RobustnessTest, LineBreaksInNamesStayInsideTheirReply) {
  Harness h(TestSettings());
  h.root.Write("d/evil\n226 Transfer complete", "x");
  FtpConn c(h.port());
  ASSERT_TRUE(c.Login());
  c.Send("MKD x\ry\r\n");
  EXPECT_EQ(c.Read().text, std::string("257 \"/x\r\0y\" created\r\n", 21));
  Reply st = c.Cmd("STAT d");
  EXPECT_EQ(st.code, 213);
  EXPECT_THAT(st.text, HasSubstr(std::string("evil\0" "226 Transfer complete\r\n", 28)));
  EXPECT_EQ(c.Cmd("NOOP").code, 200);  // nothing left over in the stream
}

TEST(RobustnessTest, TLSHandshakeThatNeverCompletes) {
  Harness h(TestSettings(TLSRequirement::kImplicit));
  // Connects and says nothing: closed after the handshake timeout.
  FtpConn silent(h.port(), "", /*implicit_tls=*/false);  // reads no greeting: none comes in clear
  EXPECT_EQ(silent.greeting.code, 0);
  EXPECT_TRUE(silent.ClosedByPeer(10000));
  // Plain FTP spoken to an implicit-TLS server.
  FtpConn wrong(h.port(), "", false);
  wrong.Send("USER alice\r\n");
  EXPECT_TRUE(wrong.ClosedByPeer(10000));
  EXPECT_TRUE(Eventually([&] { return h.driver->disconnected.load() == 2; }));
  EXPECT_EQ(h.driver->auth_calls.load(), 0);

  // AUTH TLS followed by silence on an explicit server.
  Harness e(TestSettings(TLSRequirement::kMandatory));
  FtpConn c(e.port());
  ASSERT_EQ(c.Cmd("AUTH TLS").code, 234);
  EXPECT_TRUE(c.ClosedByPeer(10000));
}

TEST(RobustnessTest, ClientVanishesMidTransfer) {
  Harness h(TestSettings());
  std::string big(32 << 20, 'x');
  h.root.Write("big", big);
  {
    // Download: the client reads a little and disappears.
    FtpConn c(h.port());
    ASSERT_TRUE(c.Login());
    UniqueFd d = c.Pasv();
    ASSERT_EQ(c.Cmd("RETR big").code, 150);
    char buf[1024];
    ASSERT_GT(::recv(d.get(), buf, sizeof buf, 0), 0);
    int zero = 0;
    ::setsockopt(d.get(), SOL_SOCKET, SO_RCVBUF, &zero, sizeof zero);
  }
  {
    // Upload: the client sends a little and its control connection drops
    // while the data connection is still open. (A data connection that
    // ends first is, in stream mode, a complete upload.)
    FtpConn c(h.port());
    ASSERT_TRUE(c.Login());
    UniqueFd d = c.Pasv();
    ASSERT_EQ(c.Cmd("STOR part").code, 150);
    ASSERT_EQ(::send(d.get(), "abc", 3, 0), 3);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::shutdown(c.fd(), SHUT_RDWR);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  ASSERT_TRUE(Eventually([&] { return h.driver->disconnected.load() == 2; }));
  auto closed = h.driver->files->Closed();
  ASSERT_EQ(closed.size(), 2u);
  for (const auto& f : closed) {
    SCOPED_TRACE(f.path);
    EXPECT_FALSE(f.transfer_error.empty());
  }
  EXPECT_LT(closed[0].writing ? closed[1].bytes : closed[0].bytes, static_cast<int64_t>(big.size()));
  EXPECT_EQ(h.server->Clients(), 0u);
}

TEST(RobustnessTest, AbandonedConnectionsLeaveNoDescriptorsOrThreads) {
  Harness h(TestSettings());
  h.root.Write("f", std::string(100000, 'y'));
  // Warm up lazily created resources (TLS, thread pools of the runtime).
  { FtpConn warm(h.port()); ASSERT_TRUE(warm.Login()); }
  ASSERT_TRUE(Eventually([&] { return h.server->Clients() == 0; }));
  int fds = CountFds();
  int threads = CountThreads();
  for (int i = 0; i < 60; ++i) {
    FtpConn c(h.port());
    switch (i % 4) {
      case 0:
        break;  // connect and leave
      case 1:
        c.Login();
        c.Cmd("PASV");  // passive listener never used
        break;
      case 2: {
        c.Login();
        UniqueFd d = c.Pasv();
        c.Cmd("RETR f");  // leave mid-transfer
        break;
      }
      case 3:
        c.Send("USER alice\r\nPASS wrong\r\n");
        break;
    }
  }
  ASSERT_TRUE(Eventually([&] { return h.server->Clients() == 0; }));
  EXPECT_TRUE(Eventually([&] { return CountFds() <= fds && CountThreads() <= threads; }))
      << "fds " << CountFds() << " (was " << fds << "), threads " << CountThreads() << " (was " << threads << ")";
  EXPECT_EQ(h.driver->connected.load(), h.driver->disconnected.load());
}

}  // namespace
}  // namespace tb::ftpd::testing
