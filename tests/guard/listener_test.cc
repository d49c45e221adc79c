#include "guard/listener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "platform/posix/fd.h"
#include "guard/fake_clock.h"
#include "base/soft_limit.h"

namespace tb::guard {
namespace {

using platform::UniqueFd;
using std::chrono::milliseconds;

// A blocking client socket connected to 127.0.0.1:port.
UniqueFd Dial(int port, const char* host = "127.0.0.1") {
  const bool v6 = std::string_view(host).find(':') != std::string_view::npos;
  UniqueFd fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (v6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET6, host, &in6->sin6_addr);
    len = sizeof *in6;
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, host, &in->sin_addr);
    len = sizeof *in;
  }
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), len), 0) << strerror(errno);
  return fd;
}

// Waits up to 5 s for the peer to end the connection: true on EOF or reset
// with no byte received.
bool ClosedWithoutData(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 5000) != 1) return false;
  char c;
  const ssize_t n = ::recv(fd, &c, 1, 0);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

struct Server {
  explicit Server(config::SecurityConfig s, const char* addr = "127.0.0.1:0")
      : capture(std::make_shared<log::CaptureHandler>()), g(Guard::New(log::Logger(capture), s, clock.fn())) {
    auto fd = ListenTCP(addr);
    EXPECT_TRUE(fd.ok()) << fd.error().message();
    ln = g->Listener(std::move(fd.value()), "ftp");
  }
  testing::FakeClock clock;
  std::shared_ptr<log::CaptureHandler> capture;
  std::shared_ptr<Guard> g;
  std::unique_ptr<GuardListener> ln;
};

TEST(Listener, RefusedConnectionsAreClosedAndSkipped) {
  config::SecurityConfig s;
  s.MaxConnectionsPerIP = 1;
  Server srv(s);
  const int port = srv.ln->Port();
  ASSERT_GT(port, 0);
  EXPECT_EQ(srv.ln->Addr(), "127.0.0.1:" + std::to_string(port));

  UniqueFd c1 = Dial(port);
  auto first = srv.ln->Accept(milliseconds(5000));
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_TRUE((*first)->counted());
  EXPECT_EQ((*first)->ip()->String(), "127.0.0.1");
  EXPECT_EQ((*first)->RemoteAddr().rfind("127.0.0.1:", 0), 0u);

  // The second one from the same address is refused: the client sees the
  // end of the connection without a byte, Accept goes on waiting.
  UniqueFd c2 = Dial(port);
  auto none = srv.ln->Accept(milliseconds(300));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().kind(), ErrorKind::kTimeout);
  EXPECT_TRUE(ClosedWithoutData(c2.get()));
  ASSERT_EQ(srv.capture->Count("refused"), 1u);
  const log::Record* r = srv.capture->Find("refused");
  EXPECT_EQ(log::ValueText(*log::FindAttr(*r, "proto")), "ftp");
  EXPECT_EQ(log::ValueText(*log::FindAttr(*r, "remote")), "127.0.0.1");
  EXPECT_EQ(log::ValueText(*log::FindAttr(*r, "reason")), "too many connections from this address");

  // Closing the first gives its slot back exactly once, even from two
  // threads at the same time.
  std::unique_ptr<Conn> conn = std::move(first.value());
  std::thread t([&] { (void)conn->Close(); });
  (void)conn->Close();
  t.join();
  EXPECT_EQ(srv.g->OpenConnections(), 0);
  EXPECT_FALSE(conn->socket().valid());
  EXPECT_EQ(conn->Close().kind(), ErrorKind::kClosed);
  EXPECT_EQ(srv.g->OpenConnections(), 0);

  UniqueFd c3 = Dial(port);
  auto third = srv.ln->Accept(milliseconds(5000));
  ASSERT_TRUE(third.ok()) << third.error().message();
  EXPECT_EQ(srv.g->OpenConnections(), 1);
  third.value().reset();  // destroying an open Conn closes it
  EXPECT_EQ(srv.g->OpenConnections(), 0);
}

// A login and a close of the same connection may come from two threads at
// once (the session's thread logs in while Stop closes it); whichever runs
// first, the counts come back to zero.
TEST(Listener, LoginThenCloseGivesBackEveryCount) {
  config::SecurityConfig s;
  s.MaxUnauthenticatedPerIP = 1;
  s.MaxConnectionsPerIPPerMinute = 0;
  Server srv(s);
  const IPAddr ip = *IPAddr::Parse("192.0.2.7");
  for (int i = 0; i < 200; ++i) {
    ASSERT_FALSE(srv.g->admit(ip)) << i;
    auto conn = std::make_unique<Conn>(platform::Socket(), "192.0.2.7:1000", "", ip, srv.g);
    std::thread t([&] { conn->LoggedIn(); });
    if (i % 2 == 0) (void)conn->Close();
    t.join();
    conn->LoggedIn();  // a second login, or one after the close, is not counted
    if (i % 2 == 1) {
      EXPECT_EQ(srv.g->NotLoggedIn(ip), 0);
      EXPECT_FALSE(srv.g->admit(ip)) << "a login frees the place at once";
      srv.g->release(ip);
    }
    (void)conn->Close();
    ASSERT_EQ(srv.g->OpenConnections(), 0) << i;
    ASSERT_EQ(srv.g->NotLoggedIn(ip), 0) << i;
  }
}

TEST(Listener, CloseWakesABlockedAccept) {
  Server srv(config::SecurityConfig{});
  Result<std::unique_ptr<Conn>> got = Error::New("not run");
  std::thread t([&] { got = srv.ln->Accept(); });
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_TRUE(srv.ln->Close().ok());
  t.join();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind(), ErrorKind::kClosed);
  EXPECT_EQ(srv.ln->Close().kind(), ErrorKind::kClosed);
  EXPECT_EQ(srv.ln->Accept().error().kind(), ErrorKind::kClosed);
  EXPECT_EQ(srv.ln->Addr(), "");
}

TEST(Listener, ShutdownWakesTheOwnersRead) {
  Server srv(config::SecurityConfig{});
  UniqueFd c = Dial(srv.ln->Port());
  auto conn = srv.ln->Accept(milliseconds(5000));
  ASSERT_TRUE(conn.ok());
  ssize_t n = 1;
  std::thread reader([&] {
    char buf[8];
    n = ::recv((*conn)->socket().native(), buf, sizeof buf, 0);
  });
  std::this_thread::sleep_for(milliseconds(50));
  (*conn)->Shutdown();
  reader.join();
  EXPECT_EQ(n, 0);
  EXPECT_TRUE((*conn)->Close().ok());
}

TEST(Listener, MappedPeerIsSeenAsIPv4) {
  config::SecurityConfig s;
  s.Allow = {"127.0.0.0/8"};
  // A wildcard socket takes IPv4 clients as ::ffff:127.0.0.1.
  Server srv(s, ":0");
  UniqueFd c = Dial(srv.ln->Port(), "127.0.0.1");
  auto conn = srv.ln->Accept(milliseconds(5000));
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  EXPECT_EQ((*conn)->ip()->String(), "127.0.0.1");
  EXPECT_EQ((*conn)->RemoteAddr().rfind("127.0.0.1:", 0), 0u);
  EXPECT_EQ(srv.g->OpenConnections(*IPAddr::Parse("127.0.0.1")), 1);

  // An IPv6 client is not on the IPv4 allow list.
  UniqueFd c6 = Dial(srv.ln->Port(), "::1");
  auto refused = srv.ln->Accept(milliseconds(300));
  EXPECT_EQ(refused.error().kind(), ErrorKind::kTimeout);
  EXPECT_TRUE(ClosedWithoutData(c6.get()));
  const log::Record* r = srv.capture->Find("refused");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(log::ValueText(*log::FindAttr(*r, "remote")), "::1");
  EXPECT_EQ(log::ValueText(*log::FindAttr(*r, "reason")), "address is not on the allow list");
}

TEST(Listener, WithoutGuardEverythingPasses) {
  auto fd = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(fd.ok());
  GuardListener ln(std::move(fd.value()), nullptr, "sftp");
  UniqueFd c = Dial(ln.Port());
  auto conn = ln.Accept(milliseconds(5000));
  ASSERT_TRUE(conn.ok());
  EXPECT_FALSE((*conn)->counted());
  EXPECT_TRUE((*conn)->Close().ok());
}

// A peer whose address is no IP address (here a local socket) is handed
// out unchecked and uncounted, even by a guard that would refuse every IP.
TEST(Listener, UnreadablePeerPassesUnchecked) {
  config::SecurityConfig s;
  s.Allow = {"192.0.2.0/24"};
  s.MaxConnections = 1;
  auto capture = std::make_shared<log::CaptureHandler>();
  testing::FakeClock clock;
  auto g = Guard::New(log::Logger(capture), s, clock.fn());

  char dir[] = "/tmp/guard_unix.XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/s";
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
  UniqueFd lfd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::bind(lfd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << strerror(errno);
  ASSERT_EQ(::listen(lfd.get(), 8), 0);
  auto ln = g->Listener(platform::Socket(lfd.release()), "ftp");

  std::vector<UniqueFd> clients;
  for (int i = 0; i < 2; ++i) {
    clients.emplace_back(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::connect(clients.back().get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << strerror(errno);
    auto conn = ln->Accept(milliseconds(5000));
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    EXPECT_FALSE((*conn)->counted());
    EXPECT_FALSE((*conn)->ip().has_value());
    EXPECT_TRUE((*conn)->Close().ok());
  }
  EXPECT_EQ(g->OpenConnections(), 0);
  EXPECT_EQ(capture->Count("refused"), 0u);
  ln.reset();
  ::unlink(path.c_str());
  ::rmdir(dir);
}

using base_testing::SoftLimit;

// Holds descriptors until the lowest free number is `next`, or until the
// table is full.
std::vector<UniqueFd> FillUpTo(int next) {
  std::vector<UniqueFd> held;
  for (;;) {
    UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!fd.valid() || fd.get() >= next) return held;
    held.push_back(std::move(fd));
  }
}

double ThreadCpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Connections the process has no descriptor for are the newest: each is
// closed in order, before any byte, without admission; one "refused" event
// reports them; the accept loop does not spin meanwhile. With descriptors
// free again the next connection is admitted as usual. Under a limit of
// 256, client sockets may not take numbers from 192 up.
TEST(Listener, ShedsTheNewestWhenDescriptorsRunOut) {
  struct Case {
    const char* name;
    int fill_to;  // the lowest free number while clients connect
  };
  // The full table comes second: UBSan checks a type the first time it
  // meets it with pipe(2), which fails at a full table and reads as a bad
  // object, so the first case shows it the types on the way.
  for (const Case& c : {Case{"above the connection line", 200}, Case{"table full: through the reserve", 1 << 30}}) {
    SCOPED_TRACE(c.name);
    platform::TEST_ResetShedReports();
    SoftLimit soft(256);
    Server srv(config::SecurityConfig{});
    const int port = srv.ln->Port();
    constexpr int kClients = 20;
    std::vector<UniqueFd> clients;
    for (int i = 0; i < kClients; ++i) clients.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    std::vector<UniqueFd> held = FillUpTo(c.fill_to);

    double cpu = 0;
    Result<std::unique_ptr<Conn>> got = Error::New("not run");
    std::thread acceptor([&] {
      const double start = ThreadCpuSeconds();
      got = srv.ln->Accept(milliseconds(1500));
      cpu = ThreadCpuSeconds() - start;
    });
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    for (UniqueFd& fd : clients) {
      ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << strerror(errno);
      ASSERT_EQ(::send(fd.get(), "SSH-2.0-x\r\n", 11, 0), 11);
    }
    for (UniqueFd& fd : clients) {
      pollfd p{fd.get(), POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, 5000), 1);
      char byte;
      EXPECT_EQ(::recv(fd.get(), &byte, 1, 0), 0);  // an orderly end, no byte, no reset
    }
    acceptor.join();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind(), ErrorKind::kTimeout);
    EXPECT_LT(cpu, 0.3) << "the accept loop spun";
    EXPECT_EQ(srv.g->OpenConnections(), 0);
    ASSERT_EQ(srv.capture->Count("refused"), 1u);
    const log::Record* r = srv.capture->Find("refused");
    EXPECT_EQ(r->level, log::Level::kWarn);
    EXPECT_EQ(log::ValueText(*log::FindAttr(*r, "proto")), "ftp");
    EXPECT_EQ(log::ValueText(*log::FindAttr(*r, "remote")), "127.0.0.1");
    EXPECT_EQ(log::ValueText(*log::FindAttr(*r, "reason")), "server is out of file descriptors");

    held.clear();
    UniqueFd next = Dial(port);
    auto admitted = srv.ln->Accept(milliseconds(5000));
    ASSERT_TRUE(admitted.ok()) << admitted.error().message();
    EXPECT_EQ(srv.g->OpenConnections(), 1);
  }
}

TEST(ListenTCP, BadAddresses) {
  for (const char* addr : {"127.0.0.1", "[::1", "127.0.0.1:notaport"}) {
    SCOPED_TRACE(addr);
    EXPECT_FALSE(ListenTCP(addr).ok());
  }
  auto a = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(a.ok());
  GuardListener ln(std::move(a.value()), nullptr, "ftp");
  auto b = ListenTCP("127.0.0.1:" + std::to_string(ln.Port()));
  ASSERT_FALSE(b.ok());
  EXPECT_NE(b.error().message().find("address already in use"), std::string::npos) << b.error().message();
}

}  // namespace
}  // namespace tb::guard
