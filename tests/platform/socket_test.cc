#include "platform/socket.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include "platform/win32/win.h"
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <string>
#include <thread>

namespace tb::platform {
namespace {

using std::chrono::milliseconds;

SocketDeadline In(milliseconds d) { return SocketClock::now() + d; }

// A connected pair over loopback: the client end and the accepted end.
struct Pair {
  Socket client, server;
  std::optional<Endpoint> peer;  // as the listener saw the client
};

Pair Connect(Socket& listener, const IPAddr& to) {
  Pair p;
  auto port = listener.LocalAddress()->port;
  auto c = Socket::Open(!to.is4, /*nonblocking=*/true);
  EXPECT_TRUE(c.ok());
  EXPECT_TRUE(c->Connect({to, port}, In(milliseconds(5000))).ok());
  auto s = listener.Accept(&p.peer);
  EXPECT_TRUE(s.ok()) << s.error().message();
  p.client = std::move(*c);
  p.server = std::move(*s);
  EXPECT_TRUE(p.server.SetNonBlocking(true).ok());
  return p;
}

// A temporary file holding content, open for reading, gone once closed.
class TempFile {
 public:
  explicit TempFile(const std::string& content) {
#ifdef _WIN32
    wchar_t dir[MAX_PATH], path[MAX_PATH];
    if (::GetTempPathW(MAX_PATH, dir) == 0 || ::GetTempFileNameW(dir, L"tb", 0, path) == 0) return;
    HANDLE h = ::CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h == INVALID_HANDLE_VALUE) return;
    DWORD n = 0;
    ::WriteFile(h, content.data(), static_cast<DWORD>(content.size()), &n, nullptr);
    fd_ = h;
#else
    char path[] = "/tmp/tb_sendfile_XXXXXX";
    fd_ = ::mkstemp(path);
    if (fd_ < 0) return;
    ::unlink(path);
    if (::write(fd_, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
      ::close(fd_);
      fd_ = kNoFile;
    }
#endif
  }
  ~TempFile() {
#ifdef _WIN32
    if (fd_ != kNoFile) ::CloseHandle(fd_);
#else
    if (fd_ != kNoFile) ::close(fd_);
#endif
  }
  NativeFile get() const { return fd_; }

 private:
  NativeFile fd_ = kNoFile;
};

std::string ReadAll(Socket& s) {
  std::string out;
  char buf[4096];
  for (;;) {
    IoResult r = s.Read(buf, In(milliseconds(5000)));
    if (r.state != IoState::kDone) {
      EXPECT_EQ(r.state, IoState::kEnd) << r.err.message();
      return out;
    }
    out.append(buf, r.n);
  }
}

TEST(Socket, ConnectAcceptAndTalk) {
  auto ln = Socket::Listen("127.0.0.1", 0, 8);
  ASSERT_TRUE(ln.ok()) << ln.error().message();
  Pair p = Connect(*ln, *IPAddr::Parse("127.0.0.1"));
  ASSERT_TRUE(p.peer.has_value());
  EXPECT_EQ(p.peer->ip.String(), "127.0.0.1");
  EXPECT_EQ(p.peer->port, p.client.LocalAddress()->port);
  EXPECT_EQ(p.server.PeerAddress()->port, p.peer->port);
  EXPECT_EQ(p.client.PeerAddress()->port, ln->LocalAddress()->port);

  // A write larger than the socket buffers goes out whole while the peer reads.
  const std::string big(4 << 20, 'x');
  std::thread writer([&] {
    EXPECT_TRUE(p.client.WriteAll(big, In(milliseconds(10000))).ok());
    p.client.ShutdownWrite();
  });
  EXPECT_EQ(ReadAll(p.server), big);
  writer.join();
  char b;
  EXPECT_EQ(p.server.TryRead({&b, 1}).state, IoState::kEnd);
}

TEST(Socket, WaitsEndByDeadlineWakerOrShutdown) {
  auto ln = Socket::Listen("127.0.0.1", 0, 8);
  ASSERT_TRUE(ln.ok());
  Pair p = Connect(*ln, *IPAddr::Parse("127.0.0.1"));
  char buf[16];
  EXPECT_EQ(p.server.TryRead(buf).state, IoState::kWouldBlock);

  IoResult r = p.server.Read(buf, In(milliseconds(50)));
  EXPECT_EQ(r.state, IoState::kTimeout);
  EXPECT_TRUE(r.err.Is(ErrorKind::kTimeout));

  Waker wake;
  ASSERT_TRUE(wake.Valid());
  std::thread raiser([&] { wake.Raise(); });
  EXPECT_EQ(p.server.Read(buf, SocketDeadline::max(), &wake).state, IoState::kWoken);
  raiser.join();
  // Cleared, the waker no longer ends a wait; data does.
  wake.Clear();
  EXPECT_FALSE(wake.Raised());
  EXPECT_EQ(p.server.Wait(SocketEvent::kReadable, In(milliseconds(20)), &wake), WaitResult::kTimeout);
  ASSERT_TRUE(p.client.WriteAll(std::string("hi"), In(milliseconds(1000))).ok());
  r = p.server.Read(buf, In(milliseconds(5000)), &wake);
  ASSERT_EQ(r.state, IoState::kDone);
  EXPECT_EQ(std::string(buf, r.n), "hi");

  // A shutdown from another thread ends a read blocked without a deadline.
  std::thread closer([&] {
    std::this_thread::sleep_for(milliseconds(20));
    p.server.Shutdown();
  });
  r = p.server.Read(buf, SocketDeadline::max());
  closer.join();
  EXPECT_NE(r.state, IoState::kDone);
  EXPECT_NE(r.state, IoState::kTimeout);

  // So does a listener's wait (a passive data connection given up).
  std::thread listenCloser([&] { ln->Shutdown(); });
  EXPECT_EQ(ln->Wait(SocketEvent::kReadable, SocketDeadline::max()), WaitResult::kReady);
  listenCloser.join();
}

TEST(Socket, ListenRules) {
  // The wildcard is one dual-stack socket: an IPv4 client shows as mapped.
  auto any = Socket::Listen("", 0, 8);
  ASSERT_TRUE(any.ok()) << any.error().message();
  Pair p = Connect(*any, *IPAddr::Parse("127.0.0.1"));
  ASSERT_TRUE(p.peer.has_value());
  if (!p.peer->ip.is4) {
    EXPECT_EQ(p.peer->ip.String(), "::ffff:127.0.0.1");
  }
  EXPECT_TRUE(p.peer->ip.Unmap().IsLoopback());

  // A port in use fails at once, whatever the family.
  const int port = any->LocalAddress()->port;
  auto again = Socket::Listen("127.0.0.1", port, 8);
  ASSERT_FALSE(again.ok());
  EXPECT_NE(again.error().message().find("address already in use"), std::string::npos) << again.error().message();
  EXPECT_FALSE(Socket::Listen("no.such.host.invalid", 0, 8).ok());

  // Nothing waiting on a non-blocking listener is a passing condition.
  ASSERT_TRUE(any->SetNonBlocking(true).ok());
  auto none = any->Accept();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(ClassifyAcceptError(none.error()), AcceptFailure::kRetry);

  // Connecting where nobody listens fails; closing twice reports it.
  (void)any->Close();
  auto c = Socket::Open(false, true);
  ASSERT_TRUE(c.ok());
  EXPECT_FALSE(c->Connect({*IPAddr::Parse("127.0.0.1"), port}, In(milliseconds(5000))).ok());
  EXPECT_TRUE(any->Close().Is(ErrorKind::kClosed));
}

TEST(Socket, BindAndListenSteps) {
  auto s = Socket::Open(false, false);
  ASSERT_TRUE(s.ok());
  s->SetReuseAddress();
  ASSERT_TRUE(s->Bind({*IPAddr::Parse("127.0.0.1"), 0}).ok());
  ASSERT_TRUE(s->Listen(4).ok());
  auto at = s->LocalAddress();
  ASSERT_TRUE(at.has_value());
  EXPECT_EQ(at->ip.String(), "127.0.0.1");
  EXPECT_GT(at->port, 0);
  auto other = Socket::Open(false, false);
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(other->Bind(*at).ok());
  Pair p = Connect(*s, at->ip);
  auto dup = p.server.Duplicate();
  ASSERT_TRUE(dup.ok());
  EXPECT_NE(dup->native(), p.server.native());
  // The duplicate outlives the original: the connection stays usable.
  (void)p.server.Close();
  ASSERT_TRUE(dup->WriteAll(std::string("via dup"), In(milliseconds(1000))).ok());
  dup->ShutdownWrite();
  ASSERT_TRUE(p.client.SetNonBlocking(true).ok());
  EXPECT_EQ(ReadAll(p.client), "via dup");
  EXPECT_GE(SocketRoundTrip(p.client.native()).count(), 0);
  EXPECT_EQ(SocketRoundTrip(kNoSocket).count(), 0);
}

void CopiesRangesAndStopsAtTheEnd() {
  const std::string content = "0123456789abcdef";
  TempFile file(content);
  ASSERT_NE(file.get(), kNoFile);

  auto ln = Socket::Listen("127.0.0.1", 0, 8);
  ASSERT_TRUE(ln.ok());
  Pair p = Connect(*ln, *IPAddr::Parse("127.0.0.1"));
  ASSERT_TRUE(p.client.SetNonBlocking(true).ok());
  int64_t offset = 3, sent = 0;
  ASSERT_TRUE(SendFileToSocket(p.server, file.get(), &offset, 5, In(milliseconds(5000)), &sent).ok());
  EXPECT_EQ(sent, 5);
  EXPECT_EQ(offset, 8);
  // More than is left: the copy ends with the file.
  ASSERT_TRUE(SendFileToSocket(p.server, file.get(), &offset, 1000, In(milliseconds(5000)), &sent).ok());
  EXPECT_EQ(sent, 8);
  EXPECT_EQ(offset, 16);
  p.server.ShutdownWrite();
  EXPECT_EQ(ReadAll(p.client), "3456789abcdef");

  // A peer that has gone: an error, not the end of the process.
  IgnoreBrokenPipes();
  (void)p.client.Close();
  Error err;
  for (int i = 0; i < 100 && err.ok(); ++i) {
    offset = 0;
    err = SendFileToSocket(p.server, file.get(), &offset, 16, In(milliseconds(1000)), &sent);
  }
  EXPECT_FALSE(err.ok());
}

TEST(SendFileToSocket, CopiesRangesAndStopsAtTheEnd) {
#ifdef _WIN32
  // Both ways of the copy: the system's TransmitFile and through the
  // process (what client editions of Windows get).
  for (bool transmit : {true, false}) {
    SCOPED_TRACE(transmit ? "TransmitFile" : "through the process");
    win32::TEST_UseTransmitFile(transmit);
    CopiesRangesAndStopsAtTheEnd();
  }
#else
  CopiesRangesAndStopsAtTheEnd();
#endif
}

}  // namespace
}  // namespace tb::platform
