// Tests of the administration server's HTTP layer: building it, static
// files, security headers, cookies over HTTP and HTTPS, slow and broken
// clients, and stopping.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "admin/fixture.h"

namespace tb::admin::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A raw connection to the server's port.
int dial(const std::string& url) {
  // Dials the IPv4 loopback address at the port after the last colon of the URL. Returns -1, with
  // the socket closed, when the connect fails.
  int port = std::stoi(url.substr(url.rfind(':') + 1));
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Whether the peer closed the connection within the time (answers read and
// dropped on the way).
bool closedWithin(int fd, std::chrono::milliseconds limit, std::string* got = nullptr) {
  // Polls in 50 ms steps. A recv of 0 or an error counts as closed. Data that arrives is appended
  // to got when it is given and dropped otherwise. Returns false when the time runs out with the
  // connection still open.
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) > 0) {
      char buf[4096];
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return true;
      if (got) got->append(buf, n);
    }
  }
  return false;
}

// An empty value, plain text and a truncated hash-like value are each refused when the server is
// built, before any listening, with the same message prefix.
TEST(NewServer, RefusesAPasswordHashThatIsNoBcryptHash) {
  for (std::string hash : {"", "plain", "$2a$10$short"}) {
    SCOPED_TRACE(hash);
    Options o;
    o.Config.PasswordHash = hash;
    o.Manager = std::make_shared<FakeManager>();
    o.Logs = logbuf::Buffer::New(10);
    auto s = Server::New(o);
    ASSERT_FALSE(s.ok());
    EXPECT_THAT(s.error().message(), StartsWith("admin.password_hash is not a bcrypt hash: "));
  }
}

// Only known files are served. A directory path, an encoded slash, a parent step, an encoded zero
// byte and a bare /api all get 404 as plain text. Every answer carries the same security headers,
// and static answers have no Cache-Control, unlike API answers.
TEST_F(ServerTest, StaticFilesAndSecurityHeaders) {
  startServer();
  struct {
    std::string path;
    long status;
    std::string type;
  } cases[] = {
      {"/", 200, "text/html; charset=utf-8"},
      {"/index.html", 200, "text/html; charset=utf-8"},
      {"/app.js", 200, "text/javascript; charset=utf-8"},
      {"/app.css", 200, "text/css; charset=utf-8"},
      {"/i18n.vi.js", 200, "text/javascript; charset=utf-8"},
      {"/views/servers.js", 200, "text/javascript; charset=utf-8"},
      {"/views/", 404, "text/plain; charset=utf-8"},
      {"/views%2F..%2Fapp.js", 404, "text/plain; charset=utf-8"},
      {"/nothing", 404, "text/plain; charset=utf-8"},
      {"/ui/app.js", 404, "text/plain; charset=utf-8"},
      {"/../CMakeLists.txt", 404, "text/plain; charset=utf-8"},
      {"/api", 404, "text/plain; charset=utf-8"},
      {"/app.js%00", 404, "text/plain; charset=utf-8"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    Reply r = get(tc.path);
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(r.header("content-type"), tc.type);
    EXPECT_EQ(r.header("content-security-policy"),
              "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'; base-uri 'none'; form-action 'self'");
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
    EXPECT_EQ(r.header("x-frame-options"), "DENY");
    EXPECT_EQ(r.header("referrer-policy"), "no-referrer");
    EXPECT_EQ(r.header("cache-control"), "");
  }
  EXPECT_THAT(get("/").body, HasSubstr("<html"));
  Reply api = get("/api/nothing");
  EXPECT_EQ(api.status, 404);
  // An unknown path under /api/ gets a JSON error instead of the plain-text 404.
  EXPECT_EQ(api.body, "{\"error\":\"no such endpoint\"}\n");
  EXPECT_EQ(api.header("referrer-policy"), "no-referrer");
}

// The session value is 64 hex characters, and Max-Age 43200 is 12 hours. Over plain HTTP the
// cookie has no Secure attribute. The login answer also reports that the fake manager is not
// running.
TEST_F(ServerTest, CookieOverHTTP) {
  startServer();
  EXPECT_THAT(url_, StartsWith("http://127.0.0.1:"));
  Client c(url_);
  Reply r = c.Do("POST", "/api/login", {"Content-Type: application/json"},
                 std::string("{\"password\":\"") + kPassword + "\"}");
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(std::regex_match(r.header("set-cookie"),
                               std::regex("tarnbay_session=[0-9a-f]{64}; Path=/; Max-Age=43200; HttpOnly; "
                                          "SameSite=Strict")))
      << r.header("set-cookie");
  EXPECT_EQ(nlohmann::json::parse(r.body)["running"], false);
}

// Over HTTPS the cookie adds Secure. Logout clears it with an empty value and Max-Age 0 while
// keeping the same attributes.
TEST_F(ServerTest, CookieOverHTTPS) {
  startServer(/*tls=*/true);
  EXPECT_THAT(url_, StartsWith("https://127.0.0.1:"));
  Client c(url_);
  Reply r = c.Do("POST", "/api/login", {"Content-Type: application/json"},
                 std::string("{\"password\":\"") + kPassword + "\"}");
  ASSERT_EQ(r.status, 200) << r.error;
  EXPECT_TRUE(std::regex_match(r.header("set-cookie"),
                               std::regex("tarnbay_session=[0-9a-f]{64}; Path=/; Max-Age=43200; HttpOnly; Secure; "
                                          "SameSite=Strict")))
      << r.header("set-cookie");
  std::string cookie = "Cookie: " + r.header("set-cookie").substr(0, r.header("set-cookie").find(';'));
  EXPECT_EQ(c.Do("GET", "/api/dashboard", {cookie}).status, 200);
  r = c.Do("POST", "/api/logout", {"Content-Type: application/json", cookie});
  EXPECT_EQ(r.header("set-cookie"), "tarnbay_session=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Strict");
}

TEST_F(ServerTest, PlainHTTPToTheTLSPortGetsNoAnswer) {
  startServer(/*tls=*/true);
  Client c(url_);
  EXPECT_EQ(c.Do("GET", "/").status, 200);
  // Plain HTTP to the TLS port gets no answer.
  Client plain("http" + url_.substr(5));
  // Status 0 means the client got no HTTP answer at all.
  EXPECT_EQ(plain.Do("GET", "/").status, 0);
}

// Limits: 1500 ms for the whole header, 3000 ms for the whole request, 1500 ms idle. At one byte
// per 300 ms, the header limit is reached after about 5 bytes, far under the 3000 ms bound.
TEST_F(ServerTest, SlowClientsAreCutOff) {
  Limits limits;
  limits.header = std::chrono::milliseconds(1500);
  limits.read = std::chrono::milliseconds(3000);
  limits.idle = std::chrono::milliseconds(1500);
  startServer(false, limits);

  // One header byte every 300 ms: cut off at the header limit, a total.
  int fd = dial(url_);
  ASSERT_GE(fd, 0);
  const std::string req = "GET /api/app HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: aaaaaaaaaaaaaaaaaaaaaaaaaaa\r\n\r\n";
  auto begun = std::chrono::steady_clock::now();
  bool cut = false;
  for (char ch : req) {
    // A failed send also counts as cut, since the server may already have closed. MSG_NOSIGNAL
    // keeps that from raising SIGPIPE.
    if (send(fd, &ch, 1, MSG_NOSIGNAL) != 1 || closedWithin(fd, std::chrono::milliseconds(300))) {
      cut = true;
      break;
    }
  }
  auto took = std::chrono::steady_clock::now() - begun;
  close(fd);
  EXPECT_TRUE(cut);
  EXPECT_LT(took, std::chrono::milliseconds(3000));

  // Waiting before the first byte gains no time: the first request's
  // header limit runs from the connection's start.
  fd = dial(url_);
  ASSERT_GE(fd, 0);
  begun = std::chrono::steady_clock::now();
  // Worked numbers: if the header limit ran from the first byte, the cut would come about 1200 +
  // 1500 = 2700 ms after the connect. Running from the connect, it comes a few hundred ms after
  // the sleep, under the 2300 ms bound.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  cut = false;
  for (char ch : req) {
    if (send(fd, &ch, 1, MSG_NOSIGNAL) != 1 || closedWithin(fd, std::chrono::milliseconds(300))) {
      cut = true;
      break;
    }
  }
  took = std::chrono::steady_clock::now() - begun;
  close(fd);
  EXPECT_TRUE(cut);
  EXPECT_LT(took, std::chrono::milliseconds(2300));

  // A body that dribbles is cut off at the request limit.
  fd = dial(url_);
  ASSERT_GE(fd, 0);
  std::string head = "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n";
  ASSERT_EQ(send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  begun = std::chrono::steady_clock::now();
  cut = false;
  // 100 body bytes at 300 ms each would take 30 s. The 3000 ms request limit cuts the connection
  // well inside the 5000 ms bound.
  for (int i = 0; i < 100; ++i) {
    if (send(fd, "{", 1, MSG_NOSIGNAL) != 1 || closedWithin(fd, std::chrono::milliseconds(300))) {
      cut = true;
      break;
    }
  }
  took = std::chrono::steady_clock::now() - begun;
  close(fd);
  EXPECT_TRUE(cut);
  EXPECT_LT(took, std::chrono::milliseconds(5000));

  // A connection that never sends is closed too.
  fd = dial(url_);
  ASSERT_GE(fd, 0);
  // A connection that sends nothing is closed within 4000 ms, and the server still serves new
  // connections afterwards.
  EXPECT_TRUE(closedWithin(fd, std::chrono::milliseconds(4000)));
  close(fd);
  // The server still answers.
  EXPECT_EQ(get("/api/app").status, 200);
}

TEST_F(ServerTest, BrokenRequests) {
  startServer();
  struct {
    std::string name;
    std::string bytes;
    // Each connection must be closed by the server within 5 s. When an answer is expected, it must
    // start with the given status line.
    std::string status;  // start of the answer; empty: none
  } cases[] = {
      {"garbage", "\x01\x02\x03 nonsense\r\n\r\n", "HTTP/1.1 400"},
      {"bad version", "GET / HTTP/9\r\n\r\n", "HTTP/1.1 400"},
      {"header too large", "GET / HTTP/1.1\r\nX: " + std::string(100000, 'a') + "\r\n\r\n", "HTTP/1.1 431"},
      {"bad chunk", "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", ""},
      {"NUL in target", std::string("GET /api/\0x HTTP/1.1\r\n\r\n", 24), "HTTP/1.1 400"},
      {"encoded slash", "POST /api/sessions/a%2Fb%00/disconnect HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                            std::string(kFullToken) + "\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 404"},
      {"absolute target", "GET http://x/ HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 400"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    int fd = dial(url_);
    ASSERT_GE(fd, 0);
    send(fd, tc.bytes.data(), tc.bytes.size(), MSG_NOSIGNAL);
    std::string got;
    EXPECT_TRUE(closedWithin(fd, std::chrono::milliseconds(5000), &got));
    close(fd);
    if (tc.status.empty()) {
      EXPECT_EQ(got.substr(0, 12).find("HTTP/1.1 200"), std::string::npos) << got;
    } else {
      EXPECT_THAT(got, StartsWith(tc.status));
    }
  }
  EXPECT_EQ(get("/api/app").status, 200);
}

// The answered keep-alive connection stays open past 300 ms. Stop then returns within 1 s, closes
// that idle connection, and Serve returns without error.
TEST_F(ServerTest, StopClosesIdleConnectionsAndReturns) {
  startServer();
  int fd = dial(url_);
  ASSERT_GE(fd, 0);
  std::string req = "GET /api/app HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string got;
  EXPECT_FALSE(closedWithin(fd, std::chrono::milliseconds(300), &got));
  EXPECT_THAT(got, StartsWith("HTTP/1.1 200"));
  auto begun = std::chrono::steady_clock::now();
  EXPECT_TRUE(server_->Stop().ok());
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(1));
  EXPECT_TRUE(closedWithin(fd, std::chrono::milliseconds(2000)));
  close(fd);
  serving_.join();
  EXPECT_TRUE(served_.ok()) << served_.message();
  server_.reset();
}

// A manager whose start takes a while.
class SlowManager : public FakeManager {
 public:
  // Holds Start for 1500 ms so that a request is still running when Stop is called.
  Error Start() override {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    return FakeManager::Start();
  }
};

// The shutdown limit is 300 ms. Stop comes 500 ms in, while the 1500 ms start is still running, so
// Stop reports a timeout. Serve, checked in its own thread, still returns without error.
TEST(ServerStop, ReportsRequestsStillRunning) {
  Options o;
  o.Config.Bind = "127.0.0.1";
  o.Config.PasswordHash = passwordHash();
  o.Manager = std::make_shared<SlowManager>();
  o.Logs = logbuf::Buffer::New(10);
  o.limits.shutdown = std::chrono::milliseconds(300);
  auto s = Server::New(o);
  ASSERT_TRUE(s.ok());
  Server& srv = **s;
  ASSERT_TRUE(srv.Listen().ok());
  std::string url = srv.URL();
  url.pop_back();
  std::thread serving([&] { EXPECT_TRUE(srv.Serve().ok()); });
  std::thread client([&] {
    Client c(url);
    c.Do("POST", "/api/start", {std::string("Authorization: Bearer ") + kFullToken});
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Error err = srv.Stop();
  EXPECT_TRUE(err.Is(ErrorKind::kTimeout)) << err.message();
  client.join();
  serving.join();
}

// A second server built with the port the first one is listening on fails in Listen, and the
// message names the address.
TEST(ServerListen, FailsOnAPortInUse) {
  Options o;
  o.Config.Bind = "127.0.0.1";
  o.Config.PasswordHash = passwordHash();
  o.Manager = std::make_shared<FakeManager>();
  o.Logs = logbuf::Buffer::New(10);
  auto a = Server::New(o);
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE((*a)->Listen().ok());
  std::string url = (*a)->URL();
  o.Config.Port = std::stoi(url.substr(url.rfind(':') + 1));
  auto b = Server::New(o);
  ASSERT_TRUE(b.ok());
  Error err = (*b)->Listen();
  EXPECT_FALSE(err.ok());
  EXPECT_THAT(err.message(), HasSubstr("listen tcp 127.0.0.1:"));
}

}  // namespace
}  // namespace tb::admin::testing
