// Tests of the page's Host and Origin checks: which Host values each bound
// address answers to, and, against the running server, the refusals (code,
// body, headers) and that a refused request changes nothing.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "admin/fixture.h"
#include "admin/host_policy.h"

namespace tb::admin::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Parses without throwing. When the body is not an object with an "error" member, the raw body in
// angle brackets is returned instead, so a failed comparison shows what actually came back.
std::string errorOf(const Reply& r) {
  auto j = nlohmann::json::parse(r.body, nullptr, false);
  return j.is_object() && j.contains("error") ? j["error"].get<std::string>() : "<" + r.body + ">";
}

// "ok", "refused" (not a host the page answers to) or "malformed".
std::string verdict(const HostPolicy& p, std::string_view host) {
  // A value that fails to parse is kept apart from one the policy refuses.
  Authority a;
  if (!parseAuthority(host, &a)) return "malformed";
  return p.Allows(a) ? "ok" : "refused";
}

// A loopback bind answers to its own address with any port, because the port is not compared. It
// also answers to the IPv4-mapped form of that address, to localhost, and to the listed names;
// names match without regard to case and with an optional trailing dot. Other loopback addresses,
// shortened or integer forms of the address, and names that only contain an allowed one are
// refused. A wildcard or empty bind takes any IP literal but no name outside the list.
TEST(HostPolicy, WhichHostsEachBindAnswersTo) {
  const std::vector<std::string> allowed = {"files.example.org", "192.0.2.77"};
  struct {
    std::string bind, host, want;
  } cases[] = {
      // Bound to loopback: its address, localhost, and the listed names.
      {"127.0.0.1", "127.0.0.1", "ok"},
      {"127.0.0.1", "127.0.0.1:8080", "ok"},
      {"127.0.0.1", "127.0.0.1:1", "ok"},  // a forwarded port still names the address
      {"127.0.0.1", "[::ffff:127.0.0.1]", "ok"},
      {"127.0.0.1", "localhost", "ok"},
      {"127.0.0.1", "LocalHost.:8080", "ok"},
      {"127.0.0.1", "files.example.org", "ok"},
      {"127.0.0.1", "FILES.Example.org.:443", "ok"},
      {"127.0.0.1", "192.0.2.77", "ok"},
      {"127.0.0.1", "127.0.0.2", "refused"},
      {"127.0.0.1", "[::1]", "refused"},
      {"127.0.0.1", "evil.example", "refused"},
      {"127.0.0.1", "localhost.evil.example", "refused"},
      {"127.0.0.1", "127.0.0.1.nip.io", "refused"},
      {"127.0.0.1", "127.1", "refused"},
      {"127.0.0.1", "2130706433", "refused"},
      {"127.0.0.1", "sub.files.example.org", "refused"},
      {"::1", "[::1]:8080", "ok"},
      {"::1", "[0:0::1]", "ok"},
      {"::1", "localhost", "ok"},
      {"::1", "127.0.0.1", "refused"},
      // Bound to a wildcard: any IP literal, and the listed names.
      {"0.0.0.0", "203.0.113.9:8443", "ok"},
      {"0.0.0.0", "[2001:db8::1]", "ok"},
      {"0.0.0.0", "files.example.org", "ok"},
      {"0.0.0.0", "localhost", "refused"},
      {"0.0.0.0", "myhost", "refused"},
      {"::", "198.51.100.1", "ok"},
      {"::", "myhost.example", "refused"},
      {"", "198.51.100.1", "ok"},
      // Bound to another address: that address and the listed ones.
      {"192.0.2.5", "192.0.2.5:8443", "ok"},
      {"192.0.2.5", "192.0.2.77", "ok"},
      {"192.0.2.5", "10.0.0.1", "refused"},
      {"192.0.2.5", "localhost", "refused"},
      // A bind that is no address (the listener refuses it) is no wildcard.
      {"localhost", "127.0.0.1", "refused"},
      {"localhost", "files.example.org", "ok"},
      // Not a Host value at all.
      {"127.0.0.1", "", "malformed"},
      {"127.0.0.1", "127.0.0.1:", "malformed"},
      {"127.0.0.1", "127.0.0.1:0", "malformed"},
      {"127.0.0.1", "127.0.0.1:65536", "malformed"},
      {"127.0.0.1", "127.0.0.1:+80", "malformed"},
      {"127.0.0.1", "127.0.0.1: 80", "malformed"},
      {"127.0.0.1", "127.0.0.1:80:80", "malformed"},
      {"127.0.0.1", "::1", "malformed"},
      {"127.0.0.1", "[::1", "malformed"},
      {"127.0.0.1", "[::1]x", "malformed"},
      {"127.0.0.1", "[127.0.0.1]", "malformed"},
      {"127.0.0.1", "[fe80::1%25eth0]", "malformed"},
      {"127.0.0.1", "user@127.0.0.1", "malformed"},
      {"127.0.0.1", "127.0.0.1/x", "malformed"},
      {"127.0.0.1", "local host", "malformed"},
      {"127.0.0.1", std::string(kMaxAuthority + 1, 'a'), "malformed"},
  };
  for (const auto& c : cases) {
    // The host is cut to 40 characters in the trace so the overlong case does not flood the
    // output.
    SCOPED_TRACE("bind " + c.bind + ", host " + c.host.substr(0, 40));
    EXPECT_EQ(verdict(HostPolicy(c.bind, allowed), c.host), c.want);
  }
}

TEST(SameOrigin, SchemeHostAndPortMustAllMatch) {
  struct {
    std::string host, origin;
    bool tls, want;
  } cases[] = {
      {"127.0.0.1:8080", "http://127.0.0.1:8080", false, true},
      {"127.0.0.1:8080", "HTTP://127.0.0.1:8080", false, true},
      {"localhost:8080", "http://LOCALHOST:8080", false, true},
      {"127.0.0.1", "http://127.0.0.1", false, true},
      {"127.0.0.1", "http://127.0.0.1:80", false, true},
      {"127.0.0.1:443", "https://127.0.0.1", true, true},
      {"[::1]:8080", "http://[::1]:8080", false, true},
      {"127.0.0.1:8080", "https://127.0.0.1:8080", false, false},
      {"127.0.0.1:8080", "http://127.0.0.1:8080", true, false},
      {"127.0.0.1:8080", "http://127.0.0.1", false, false},
      {"127.0.0.1:8080", "http://127.0.0.1:8081", false, false},
      {"127.0.0.1:8080", "http://localhost:8080", false, false},
      {"127.0.0.1:8080", "http://evil.example", false, false},
      {"127.0.0.1:8080", "null", false, false},
      {"127.0.0.1:8080", "", false, false},
      {"127.0.0.1:8080", "http://127.0.0.1:8080/", false, false},
      {"127.0.0.1:8080", "http://x@127.0.0.1:8080", false, false},
      {"127.0.0.1:8080", "ftp://127.0.0.1:8080", false, false},
      {"127.0.0.1:8080", "127.0.0.1:8080", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " / " + c.origin);
    Authority host;
    ASSERT_TRUE(parseAuthority(c.host, &host));
    EXPECT_EQ(sameOrigin(c.origin, host, c.tls), c.want);
  }
}

// Sends raw bytes (a whole request ending in "Connection: close") to the
// server and gives everything it answers until it closes.
std::string rawExchange(const std::string& url, const std::string& bytes) {
  // The port is the text after the last colon of the URL, and only the IPv4 loopback address is
  // dialled.
  const int port = std::stoi(url.substr(url.rfind(':') + 1));
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  // If the connect or the full send fails, nothing is read and the result is empty.
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
    // Reads until the peer closes (recv returns 0 or fails) or 5 seconds pass. Polling in 100 ms
    // steps keeps the deadline checked even when nothing arrives.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  return got;
}

TEST_F(ServerTest, AnswersOnlyRequestsNamingItsHost) {
  allowedHosts_ = {"files.example.org"};
  startServer();
  const std::string port = url_.substr(url_.rfind(':') + 1);
  struct {
    std::string host;
    long status;
    std::string error;  // for refusals
  } cases[] = {
      {"127.0.0.1:" + port, 200, ""},
      {"localhost:" + port, 200, ""},
      {"files.example.org:8443", 200, ""},
      {"evil.example:" + port, 421, "this page does not answer to that host name; list it in admin.allowed_hosts to use it"},
      {"[::1]:" + port, 421, "this page does not answer to that host name; list it in admin.allowed_hosts to use it"},
      {"127.0.0.1:x", 400, "malformed Host header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    Client cl(url_);
    const Reply api = cl.Do("GET", "/api/app", {"Host: " + c.host});
    EXPECT_EQ(api.status, c.status);
    EXPECT_EQ(api.header("cache-control"), "no-store");
    EXPECT_EQ(api.header("x-frame-options"), "DENY");
    const Reply page = cl.Do("GET", "/", {"Host: " + c.host});
    EXPECT_EQ(page.status, c.status);
    // Accepted answers carry the normal page or API body, so only refusals are checked further.
    if (c.status == 200) continue;
    // A refusal takes the form of the route: the API gets a JSON error, while the page gets the
    // same text as plain text plus a newline, still with a Content-Security-Policy.
    EXPECT_EQ(api.header("content-type"), "application/json");
    EXPECT_EQ(errorOf(api), c.error);
    EXPECT_EQ(page.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(page.body, c.error + "\n");
    EXPECT_EQ(page.header("content-security-policy").empty(), false);
  }

  // Missing, repeated and empty Host fields, which curl will not send.
  const std::string one = "exactly one Host header";
  // No Host field, two of them (even two equal ones), and HTTP/1.0 without one are all refused
  // with 400. An empty Host field is a malformed value rather than a missing one.
  struct {
    const char* name;
    std::string head;
    std::string want;
  } raw[] = {
      {"none", "GET /api/app HTTP/1.1\r\n", one},
      {"none, HTTP/1.0", "GET /api/app HTTP/1.0\r\n", one},
      {"two", "GET /api/app HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n", one},
      {"two equal", "GET /api/app HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: 127.0.0.1\r\n", one},
      {"empty", "GET /api/app HTTP/1.1\r\nHost:\r\n", "malformed Host header"},
  };
  for (const auto& r : raw) {
    SCOPED_TRACE(r.name);
    const std::string got = rawExchange(url_, r.head + "Connection: close\r\n\r\n");
    EXPECT_THAT(got, StartsWith("HTTP/1."));
    // Skips the 8 characters of "HTTP/1.x" and reads the space-padded status code.
    EXPECT_EQ(got.substr(8, 5), " 400 ") << got;
    EXPECT_THAT(got, HasSubstr(r.want));
  }
}

// Checks that a refused request leaves no trace: the login sets no cookie and opens no session.
// The token request never reaches the manager, which neither starts nor records the token as used.
TEST_F(ServerTest, RequestToAnotherHostChangesNothing) {
  startServer();
  const std::string evil = "Host: evil.example";
  Client c(url_);
  Reply r = c.Do("POST", "/api/login", {evil, "Content-Type: application/json"},
                 std::string("{\"password\":\"") + kPassword + "\"}");
  EXPECT_EQ(r.status, 421);
  EXPECT_EQ(r.header("set-cookie"), "");
  EXPECT_EQ(server_->TEST_Handler().TEST_Sessions(), 0u);
  r = c.Do("POST", "/api/start", {evil, std::string("Authorization: Bearer ") + kFullToken});
  EXPECT_EQ(r.status, 421);
  // The fake manager is also written by the serving thread, so its fields are read under its
  // mutex.
  std::lock_guard<std::mutex> lock(mgr_->mu);
  EXPECT_EQ(mgr_->starts, 0);
  EXPECT_TRUE(mgr_->touched.empty());
}

// Without an Origin header, both cookie and token requests pass. Reads pass from any origin. Every
// method that changes state is refused with 403 for a foreign, null or empty origin, or for one
// whose scheme, port or host text differs, even with a token and even for a login while signed
// out.
TEST_F(ServerTest, StateChangingRequestsMustComeFromThePagesOrigin) {
  startServer();
  const std::string port = url_.substr(url_.rfind(':') + 1);
  const std::string self = "http://127.0.0.1:" + port;
  Client c(url_);
  const std::string cookie = signIn(c);
  const std::string json = "Content-Type: application/json";
  const std::string full = std::string("Authorization: Bearer ") + kFullToken;
  struct {
    std::string name, method, path;
    std::vector<std::string> headers;
    long status;
  } cases[] = {
      {"no origin", "POST", "/api/start", {cookie, json}, 200},
      {"own origin", "POST", "/api/start", {cookie, json, "Origin: " + self}, 200},
      {"own origin by name", "POST", "/api/start", {cookie, json, "Host: localhost:" + port, "Origin: http://localhost:" + port}, 200},
      {"token, no origin", "POST", "/api/start", {full}, 200},
      {"read with another origin", "GET", "/api/status", {cookie, "Origin: http://evil.example"}, 200},
      {"another site", "POST", "/api/start", {cookie, json, "Origin: http://evil.example"}, 403},
      {"null", "POST", "/api/start", {cookie, json, "Origin: null"}, 403},
      {"empty", "POST", "/api/start", {cookie, json, "Origin;"}, 403},
      {"https", "POST", "/api/start", {cookie, json, "Origin: https://127.0.0.1:" + port}, 403},
      {"other port", "POST", "/api/start", {cookie, json, "Origin: http://127.0.0.1:1"}, 403},
      {"name for address", "POST", "/api/start", {cookie, json, "Origin: http://localhost:" + port}, 403},
      {"token too", "POST", "/api/start", {full, "Origin: http://evil.example"}, 403},
      {"put", "PUT", "/api/config", {cookie, json, "Origin: http://evil.example"}, 403},
      {"delete", "DELETE", "/api/tokens/aaaa0001", {cookie, json, "Origin: http://evil.example"}, 403},
      {"patch", "PATCH", "/api/start", {cookie, json, "Origin: http://evil.example"}, 403},
      {"signed out", "POST", "/api/login", {json, "Origin: http://evil.example"}, 403},
  };
  // Counts the starts that got 200, so the manager's count must equal exactly those. No applies
  // shows the PUT was refused, and the token list staying at two shows the DELETE did nothing.
  int started = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Only PUT carries a body, an empty JSON object.
    const Reply r = c.Do(tc.method, tc.path, tc.headers, tc.method == "PUT" ? "{}" : "");
    EXPECT_EQ(r.status, tc.status) << r.body;
    if (tc.status == 403) {
      EXPECT_EQ(errorOf(r), "cross-origin request refused");
    }
    if (tc.path == "/api/start" && r.status == 200) ++started;
  }
  std::lock_guard<std::mutex> lock(mgr_->mu);
  EXPECT_EQ(mgr_->starts, started);
  EXPECT_EQ(mgr_->applies, 0);
  EXPECT_EQ(mgr_->tokens.size(), 2u);
}

// Over TLS the page's own origin uses the https scheme, so the same host and port with http is
// refused.
TEST_F(ServerTest, OriginOfTheHTTPSPageIsHttps) {
  startServer(/*tls=*/true);
  const std::string hostPort = url_.substr(std::string("https://").size());
  Client c(url_);
  const std::string full = std::string("Authorization: Bearer ") + kFullToken;
  EXPECT_EQ(c.Do("POST", "/api/start", {full, "Origin: https://" + hostPort}).status, 200);
  EXPECT_EQ(c.Do("POST", "/api/start", {full, "Origin: http://" + hostPort}).status, 403);
}

}  // namespace
}  // namespace tb::admin::testing
