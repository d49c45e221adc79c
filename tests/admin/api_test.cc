// Tests of the administration API over HTTP: the route, method and
// credential table, the wrapper's order, sign-in, lock-out, tokens and the
// endpoints' bodies.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "admin/fixture.h"

namespace tb::admin::testing {
namespace {

using ::testing::HasSubstr;
using json = nlohmann::json;

// Most requests carry this, because without it and without a bearer token the server answers 415
// before checking sign-in.
const std::string kJSON = "Content-Type: application/json";
// kRead and kFull are the two secrets FakeManager::LookupToken recognises, standing for tokens
// "aaaa0001" (read) and "aaaa0002" (full); kBad matches neither and counts as a failed token.
const std::string kRead = std::string("Authorization: Bearer ") + kReadToken;
const std::string kFull = std::string("Authorization: Bearer ") + kFullToken;
const std::string kBad = "Authorization: Bearer tbk_nope";

// Parsing with exceptions off yields a discarded value for a body that is not JSON, and any body
// without an "error" member comes back wrapped in angle brackets, so a mismatch shows the raw body
// in the failure message.
std::string errorOf(const Reply& r) {
  auto j = json::parse(r.body, nullptr, false);
  return j.is_object() && j.contains("error") ? j["error"].get<std::string>() : "<" + r.body + ">";
}

// Each route row is sent five times, once per credential kind, checking status, the two security
// headers on every answer and, where the status allows, the exact error text.
TEST_F(ServerTest, RoutesMethodsAndCredentials) {
  startServer();
  // Expected answers for: no credentials, signed-in cookie, read token,
  // full token, unknown token. "403r": read-only token; "403a": the
  // endpoint refuses tokens.
  struct row {
    std::string method, path, body;
    // Only the first three characters are the status: "403r" becomes stol("403") = 403, and the
    // suffix picks which 403 message is checked.
    std::array<std::string, 5> want;
  };
  const row rows[] = {
      {"GET", "/api/app", "", {"200", "200", "200", "200", "200"}},
      {"POST", "/api/logout", "{}", {"401", "200", "403a", "403a", "401"}},
      {"GET", "/api/status", "", {"401", "200", "200", "200", "401"}},
      {"HEAD", "/api/status", "", {"401", "200", "403r", "200", "401"}},
      {"GET", "/api/dashboard", "", {"401", "200", "200", "200", "401"}},
      {"POST", "/api/sessions/s1/disconnect", "", {"401", "404", "403r", "404", "401"}},
      {"POST", "/api/start", "", {"401", "200", "403r", "200", "401"}},
      {"POST", "/api/stop", "", {"401", "200", "403r", "200", "401"}},
      {"GET", "/api/config", "", {"401", "200", "200", "200", "401"}},
      {"PUT", "/api/config", "{}", {"401", "200", "403r", "200", "401"}},
      {"POST", "/api/config/preview", "{}", {"401", "200", "403r", "200", "401"}},
      {"GET", "/api/blocked", "", {"401", "200", "200", "200", "401"}},
      {"POST", "/api/unblock", R"({"address":"192.0.2.9"})", {"401", "200", "403r", "200", "401"}},
      {"GET", "/api/logs", "", {"401", "200", "200", "200", "401"}},
      {"GET", "/api/logs.csv", "", {"401", "200", "200", "200", "401"}},
      {"GET", "/api/tokens", "", {"401", "200", "403a", "403a", "401"}},
      {"POST", "/api/tokens", R"({"label":"x","scope":"read"})", {"401", "200", "403a", "403a", "401"}},
      {"DELETE", "/api/tokens/nope", "", {"401", "404", "403a", "403a", "401"}},
      {"GET", "/api/nothing", "", {"404", "404", "404", "404", "404"}},
      {"DELETE", "/api/status", "", {"404", "404", "404", "404", "404"}},
      {"BREW", "/api/status", "", {"404", "404", "404", "404", "404"}},
      {"GET", "/api/sessions//disconnect", "", {"404", "404", "404", "404", "404"}},
      {"GET", "/api/tokens/a%2Fb", "", {"404", "404", "404", "404", "404"}},
  };
  // Labels follow the same order as each row's want array, so kinds[k] names the column being
  // checked.
  const char* kinds[] = {"none", "cookie", "read", "full", "bad"};
  for (const row& r : rows) {
    for (int k = 0; k < 5; ++k) {
      SCOPED_TRACE(r.method + " " + r.path + " with " + kinds[k]);
      // A fresh Client per combination keeps one case's cookie or lock-out state off the next
      // case's connection.
      Client c(url_);
      std::vector<std::string> headers = {kJSON};
      // signIn signs in through this same client and returns the "Cookie: ..." header line to
      // send.
      if (k == 1) headers.push_back(signIn(c));
      if (k == 2) headers.push_back(kRead);
      if (k == 3) headers.push_back(kFull);
      if (k == 4) headers.push_back(kBad);
      Reply got = c.Do(r.method, r.path, headers, r.body);
      const std::string& want = r.want[k];
      // ASSERT stops this case at a wrong status, since the message checks below would only add
      // noise.
      ASSERT_EQ(got.status, std::stol(want.substr(0, 3))) << got.body << got.error;
      // Every answer, including 401 and 404, must carry these two headers.
      EXPECT_EQ(got.header("cache-control"), "no-store");
      EXPECT_EQ(got.header("x-frame-options"), "DENY");
      // HEAD answers have no body, so none of the error-text checks can apply.
      if (r.method == "HEAD") continue;
      if (want == "403r") {
        EXPECT_EQ(errorOf(got), "this API token is read-only");
      }
      if (want == "403a") {
        EXPECT_EQ(errorOf(got), "this endpoint needs the signed-in administrator, not an API token");
      }
      if (want == "401" && k == 4) {
        EXPECT_EQ(errorOf(got), "invalid API token");
        EXPECT_EQ(got.header("www-authenticate"), "Bearer realm=\"tarnbay\"");
      }
      if (want == "401" && k == 0) {
        EXPECT_EQ(errorOf(got), "sign in first");
      }
      // These two paths reach their handlers, which answer 404 for a missing session or token with
      // their own message, not the router's.
      if (want == "404" && r.path != "/api/sessions/s1/disconnect" && r.path != "/api/tokens/nope") {
        EXPECT_EQ(errorOf(got), "no such endpoint");
      }
      // Wrong tokens count toward the lock-out; move past its window.
      if (k == 4) advance(std::chrono::seconds(61));
    }
  }
  EXPECT_GT(capture_->Count("api_token_used"), 0u);
  EXPECT_GT(capture_->Count("api_token_failed"), 0u);
}

// Pins the wrapper's order on POST /api/start: the Sec-Fetch-Site check, then Content-Type, then
// credentials. Only "same-origin" and "none" pass, compared case-sensitively, while the media type
// is compared case-insensitively with its parameters ignored, even malformed ones. A bearer token
// lifts the Content-Type rule but not the site rule.
TEST_F(ServerTest, WrapperOrder) {
  startServer();
  Client c(url_);
  struct {
    std::string name;
    std::vector<std::string> headers;
    long status;
    std::string error;
  } cases[] = {
      {"cross-site before the token", {kFull, kJSON, "Sec-Fetch-Site: cross-site"}, 403, "cross-site request refused"},
      {"same-site is another site", {kFull, kJSON, "Sec-Fetch-Site: same-site"}, 403, "cross-site request refused"},
      {"case matters", {kFull, kJSON, "Sec-Fetch-Site: Same-Origin"}, 403, "cross-site request refused"},
      {"cross-site before the content type", {"Sec-Fetch-Site: cross-site"}, 403, "cross-site request refused"},
      {"content type before sign-in", {}, 415, "Content-Type must be application/json"},
      {"another content type", {"Content-Type: text/plain"}, 415, "Content-Type must be application/json"},
      {"parameters ignored", {"Content-Type: Application/JSON; charset=\"bad"}, 401, "sign in first"},
      {"malformed type", {"Content-Type: application/json/x"}, 415, "Content-Type must be application/json"},
      {"json then sign-in", {kJSON}, 401, "sign in first"},
      {"same-origin passes", {kJSON, "Sec-Fetch-Site: same-origin"}, 401, "sign in first"},
      {"none passes", {kJSON, "Sec-Fetch-Site: none"}, 401, "sign in first"},
      {"a token needs no content type", {kFull}, 200, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Reply r = c.Do("POST", "/api/start", tc.headers);
    EXPECT_EQ(r.status, tc.status) << r.body;
    if (!tc.error.empty()) {
      EXPECT_EQ(errorOf(r), tc.error);
    }
  }
  // The row for unknown API paths goes through the wrapper too.
  Reply r = c.Do("DELETE", "/api/status");
  // With no Content-Type, DELETE /api/status gets 415, not the 404 the table gives it once JSON is
  // declared.
  EXPECT_EQ(r.status, 415);
  EXPECT_EQ(errorOf(r), "Content-Type must be application/json");
  // Routes without sign-in never look at the Authorization header.
  r = c.Do("POST", "/api/login", {kJSON, kBad}, std::string("{\"password\":\"") + kPassword + "\"}");
  // With a bad token attached, sign-in still succeeds and no failed-token event is logged.
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(capture_->Count("api_token_failed"), 0u);
}

// Five wrong passwords from one address lock it out for 60 seconds, counted from the failures;
// even the right password or a valid token is refused meanwhile, with a message that names both.
TEST_F(ServerTest, LockOutAndRetryAfter) {
  startServer();
  Client c(url_);
  auto login = [&](const std::string& pw) {
    return c.Do("POST", "/api/login", {kJSON}, "{\"password\":\"" + pw + "\"}");
  };
  for (int i = 0; i < 5; ++i) {
    Reply r = login("wrong");
    ASSERT_EQ(r.status, 401);
    EXPECT_EQ(errorOf(r), "wrong password");
  }
  EXPECT_EQ(capture_->Count("admin_login_failed"), 5u);
  advance(std::chrono::milliseconds(20400));
  Reply r = login(kPassword);
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(errorOf(r), "too many wrong passwords; try again in a minute");
  // At 20.4 seconds, 39.6 seconds are left and Retry-After sends whole seconds: 40.
  EXPECT_EQ(r.header("retry-after"), "40");
  r = c.Do("GET", "/api/status", {kFull});
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(errorOf(r), "too many wrong tokens or passwords; try again in a minute");
  // 59 seconds after the failures they still count.
  advance(std::chrono::milliseconds(59000 - 20400));
  r = login(kPassword);
  EXPECT_EQ(r.status, 429);
  // Exactly one second is left, yet the header says 2, so it is not the remaining time rounded up.
  EXPECT_EQ(r.header("retry-after"), "2");
  // At 60 seconds they no longer do.
  advance(std::chrono::seconds(1));
  // At exactly 60 seconds the failures have expired and sign-in works again.
  EXPECT_EQ(login(kPassword).status, 200);
}

// A right password clears the count: after four wrong ones and a success, five more wrong ones are
// needed before the sixth is refused. Without the reset, the second wrong one of the later batch
// would already reach five failures.
TEST_F(ServerTest, RightPasswordForgivesEarlierWrongOnes) {
  startServer();
  Client c(url_);
  auto login = [&](const std::string& pw) {
    return c.Do("POST", "/api/login", {kJSON}, "{\"password\":\"" + pw + "\"}").status;
  };
  for (int i = 0; i < 4; ++i) ASSERT_EQ(login("wrong"), 401);
  ASSERT_EQ(login(kPassword), 200);
  EXPECT_EQ(capture_->Count("admin_login"), 1u);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(login("wrong"), 401);
  EXPECT_EQ(login("wrong"), 429);
  // A body the sign-in cannot read is no wrong password.
  advance(std::chrono::seconds(60));
  for (int i = 0; i < 6; ++i) {
    Reply r = c.Do("POST", "/api/login", {kJSON}, R"({"password":"x","user":"y"})");
    // Six unreadable bodies in a row would lock out if they counted, yet the right password still
    // succeeds afterwards.
    ASSERT_EQ(r.status, 400);
    EXPECT_EQ(errorOf(r), "request body: json: unknown field \"user\"");
  }
  EXPECT_EQ(login(kPassword), 200);
}

// Twelve simultaneous wrong guesses must yield exactly five 401s and seven 429s, so counting and
// refusing happen together per attempt, with no slip past the limit under concurrency.
TEST_F(ServerTest, ParallelGuessesStayWithinTheLimit) {
  startServer();
  std::atomic<int> wrong{0}, refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 12; ++i) {
    threads.emplace_back([&] {
      Client c(url_);
      long s = c.Do("POST", "/api/login", {kJSON}, R"({"password":"guess"})").status;
      if (s == 401) ++wrong;
      if (s == 429) ++refused;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 5);
  EXPECT_EQ(refused.load(), 7);
}

TEST_F(ServerTest, TokenFailuresCountAndBasicIsWrong) {
  startServer();
  Client c(url_);
  // Five failures: a Basic scheme, Bearer with no token, an unknown token, a token with no scheme,
  // and the unknown token again, which counts a second time.
  const std::vector<std::string> wrong[] = {
      {"Authorization: Basic dXNlcjpwYXNz"}, {"Authorization: Bearer"}, {kBad}, {"Authorization: tbk_x"}, {kBad}};
  for (const auto& h : wrong) {
    Reply r = c.Do("GET", "/api/status", h);
    ASSERT_EQ(r.status, 401);
    EXPECT_EQ(errorOf(r), "invalid API token");
  }
  // After those five, even a valid full token is refused with 429.
  EXPECT_EQ(c.Do("GET", "/api/status", {kFull}).status, 429);
  advance(std::chrono::seconds(60));
  // Lower-case scheme and blanks after it are fine; refusals by scope or
  // route are no failures.
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(c.Do("POST", "/api/start", {std::string("Authorization: bearer   ") + kReadToken}).status, 403);
    EXPECT_EQ(c.Do("GET", "/api/tokens", {kFull}).status, 403);
  }
  EXPECT_EQ(c.Do("GET", "/api/status", {kRead}).status, 200);
  // The lock is needed because server threads call TouchToken under the same mutex.
  std::lock_guard<std::mutex> lock(mgr_->mu);
  // Only the one request that passed every check touched a token; the scope- and route-refused
  // ones touched none.
  EXPECT_THAT(mgr_->touched, ::testing::ElementsAre("aaaa0001"));
}

// One successful token use, one bad token, one wrong password and a sign-in each log something.
// The used-token record must name the token's label and id, the method, path and remote address,
// and no attribute of any record may contain a token prefix, either password or the session id.
TEST_F(ServerTest, TokenUseIsLoggedWithoutTheToken) {
  startServer();
  Client c(url_);
  ASSERT_EQ(c.Do("GET", "/api/status", {kRead}).status, 200);
  ASSERT_EQ(c.Do("GET", "/api/status", {kBad}).status, 401);
  ASSERT_EQ(c.Do("POST", "/api/login", {kJSON}, R"({"password":"hunter2"})").status, 401);
  std::string cookie = signIn(c);
  const log::Record* used = capture_->Find("api_token_used");
  ASSERT_NE(used, nullptr);
  EXPECT_EQ(log::ValueText(*log::FindAttr(*used, "token")), "reader");
  EXPECT_EQ(log::ValueText(*log::FindAttr(*used, "id")), "aaaa0001");
  EXPECT_EQ(log::ValueText(*log::FindAttr(*used, "method")), "GET");
  EXPECT_EQ(log::ValueText(*log::FindAttr(*used, "path")), "/api/status");
  EXPECT_EQ(log::ValueText(*log::FindAttr(*used, "remote")), "127.0.0.1");
  // The cookie line looks like "Cookie: tarnbay_session=<hex>", so the value after '=' is the
  // session id.
  std::string session = cookie.substr(cookie.find('=') + 1);
  for (const log::Record& rec : capture_->Records()) {
    for (const log::Attr& a : rec.attrs) {
      std::string v = log::ValueText(a.value);
      EXPECT_EQ(v.find("tbk_"), std::string::npos) << rec.message;
      EXPECT_EQ(v.find("hunter2"), std::string::npos) << rec.message;
      EXPECT_EQ(v.find(kPassword), std::string::npos) << rec.message;
      EXPECT_EQ(v.find(session), std::string::npos) << rec.message;
    }
  }
}

// A session lasts exactly twelve hours from sign-in: still valid at 12 h and expired one
// nanosecond later. The expired session is also dropped from the store, not merely refused.
TEST_F(ServerTest, SessionsEndTwelveHoursAfterSignIn) {
  startServer();
  Client c(url_);
  std::string cookie = signIn(c);
  EXPECT_TRUE(std::regex_match(cookie, std::regex("Cookie: tarnbay_session=[0-9a-f]{64}")));
  advance(std::chrono::hours(11));
  EXPECT_EQ(c.Do("GET", "/api/status", {cookie}).status, 200);
  advance(std::chrono::hours(1));
  EXPECT_EQ(c.Do("GET", "/api/status", {cookie}).status, 200);
  advance(std::chrono::nanoseconds(1));
  Reply r = c.Do("GET", "/api/status", {cookie});
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(errorOf(r), "sign in first");
  EXPECT_EQ(server_->TEST_Handler().TEST_Sessions(), 0u);
}

TEST_F(ServerTest, LogoutEndsTheSession) {
  startServer();
  Client c(url_);
  Reply r = c.Do("POST", "/api/logout", {kJSON});
  EXPECT_EQ(r.status, 401);
  // A refused logout must not clear the cookie.
  EXPECT_EQ(r.header("set-cookie"), "");
  std::string cookie = signIn(c);
  r = c.Do("POST", "/api/logout", {kJSON, cookie});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{}\n");
  // Max-Age=0 tells the browser to drop the cookie, and the old cookie no longer works afterwards.
  EXPECT_EQ(r.header("set-cookie"), "tarnbay_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
  EXPECT_EQ(c.Do("GET", "/api/status", {cookie}).status, 401);
}

TEST_F(ServerTest, Endpoints) {
  startServer();
  Client c(url_);
  std::string cookie = signIn(c);
  auto call = [&](const std::string& method, const std::string& path, const std::string& body = "") {
    return c.Do(method, path, {kJSON, cookie}, body);
  };

  Reply r = call("GET", "/api/app");
  EXPECT_EQ(r.body, "{\"desktop\":false}\n");

  // Dashboard with nothing to show: empty lists and counts.
  auto d = json::parse(call("GET", "/api/dashboard").body);
  // With no sessions, counts is an empty object, not an array like the other lists.
  EXPECT_EQ(d["sessions"], json::array());
  EXPECT_EQ(d["counts"], json::object());
  EXPECT_EQ(d["blocked"], json::array());
  EXPECT_EQ(d["files"], json::array());
  EXPECT_EQ(d["webhooks"], json::array());
  EXPECT_TRUE(d["stats"].is_object());
  {
    std::lock_guard<std::mutex> lock(mgr_->mu);
    mgr_->sessions = {{"s1", 0, "ftp", "192.0.2.1:1", "ann", Now(), 1, 2, 3},
                      {"s2", 1, "sftp", "192.0.2.2:1", "", Now(), 0, 0, 0},
                      {"s3", 0, "ftp", "192.0.2.3:1", "<b>", Now(), 0, 0, 0}};
    mgr_->blocks = {{"192.0.2.7", Now() + std::chrono::minutes(5), 1}};
  }
  r = call("GET", "/api/dashboard");
  EXPECT_THAT(r.body, HasSubstr("\\u003cb\\u003e"));
  d = json::parse(r.body);
  // Counts group sessions by protocol: s1 and s3 are ftp and s2 is sftp, giving ftp 2 and sftp 1.
  EXPECT_EQ(d["counts"], (json{{"ftp", 2}, {"sftp", 1}}));
  EXPECT_EQ(d["sessions"][0]["bytes_down"], 2);
  EXPECT_EQ(d["sessions"][0]["transfers"], 0);
  EXPECT_EQ(d["blocked"][0]["address"], "192.0.2.7");

  // The fake reports success for any id in its session list, and "gone" is not there, so the next
  // call gets 404.
  r = call("POST", "/api/sessions/s2/disconnect");
  EXPECT_EQ(r.body, "{\"disconnected\":\"s2\"}\n");
  r = call("POST", "/api/sessions/gone/disconnect");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(errorOf(r), "no such session; it may have ended already");

  // Unblocking an address that is not blocked answers the unchanged list.
  r = call("POST", "/api/unblock", R"({"address":"198.51.100.1"})");
  EXPECT_EQ(json::parse(r.body)["blocked"].size(), 1u);
  r = call("POST", "/api/unblock", R"({"address":"192.0.2.7"})");
  EXPECT_EQ(r.body, "{\"blocked\":[]}\n");

  // A failed start is a status, not an error answer.
  {
    std::lock_guard<std::mutex> lock(mgr_->mu);
    mgr_->startError = "ftp server on 127.0.0.1:21: address in use";
  }
  r = call("POST", "/api/start");
  EXPECT_EQ(r.status, 200);
  auto st = json::parse(r.body);
  EXPECT_EQ(st["running"], false);
  EXPECT_EQ(st["error"], "ftp server on 127.0.0.1:21: address in use");
}

TEST_F(ServerTest, Logs) {
  startServer();
  // Records written through this logger go into the fixture's log buffer with ids 1, 2 and 3,
  // which the after parameter filters on.
  log::Logger lg(logs_->Handler(std::make_shared<log::CaptureHandler>(log::Level::kInfo)));
  for (int i = 0; i < 3; ++i) lg.Info("upload", {log::Str("user", "ann"), log::Int("bytes", i)});
  Client c(url_);
  auto entries = [&](const std::string& q) {
    Reply r = c.Do("GET", "/api/logs" + q, {kRead});
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body)["entries"];
  };
  EXPECT_EQ(entries("").size(), 3u);
  EXPECT_EQ(entries("?after=").size(), 3u);
  // after is exclusive: after=1 returns ids 2 and 3.
  auto after1 = entries("?after=1");
  ASSERT_EQ(after1.size(), 2u);
  EXPECT_EQ(after1[0]["id"], 2);
  // The largest 64-bit value is accepted and simply matches nothing.
  EXPECT_EQ(entries("?after=18446744073709551615"), json::array());
  // Refused: a sign, a non-number, an explicit plus, a decimal, one past the 64-bit maximum and a
  // URL-encoded leading space.
  for (std::string bad : {"-1", "abc", "+1", "1.0", "18446744073709551616", "%201"}) {
    SCOPED_TRACE(bad);
    Reply r = c.Do("GET", "/api/logs?after=" + bad, {kRead});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(errorOf(r), "after must be a record id");
  }
}

TEST_F(ServerTest, ExportStreamsEveryEntryAsCSV) {
  startServer();
  // Capacity is raised to 5000 so the buffer keeps all 3000 records.
  logs_->SetCapacity(5000);
  log::Logger lg(logs_->Handler(std::make_shared<log::CaptureHandler>(log::Level::kInfo)));
  for (int i = 0; i < 3000; ++i) {
    lg.Info("upload", {log::Str("proto", "ftp"), log::Str("path", "/folder/file-" + std::to_string(i) + ".txt"),
                       log::Str("user", "=1+2"), log::Int("bytes", -i), log::Int("minutes", 10)});
  }
  Client c(url_);
  Reply r = c.Do("GET", "/api/logs.csv", {kRead});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "text/csv; charset=utf-8");
  EXPECT_EQ(r.header("transfer-encoding"), "chunked");
  EXPECT_TRUE(std::regex_match(r.header("content-disposition"),
                               std::regex(R"(attachment; filename="tarnbay-log-\d{8}-\d{6}\.csv")")))
      << r.header("content-disposition");
  std::vector<std::string> lines;
  size_t start = 0;
  // Splits on '\n'; anything after the last newline is not counted, so 3001 means the header row
  // plus one line per record.
  for (size_t nl; (nl = r.body.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(r.body.substr(start, nl - start));
  }
  ASSERT_EQ(lines.size(), 3001u);
  EXPECT_EQ(lines[0], "time,level,event,proto,user,remote,path,target,bytes,error,other");
  // Cells starting with '=' or '-' get a leading apostrophe ("=1+2" becomes "'=1+2", -2999 becomes
  // "'-2999"), and attributes without their own column go into "other" as JSON, quoted with
  // doubled quotes.
  EXPECT_THAT(lines[3000], ::testing::EndsWith(",INFO,upload,ftp,'=1+2,,/folder/file-2999.txt,,'-2999,,"
                                               "\"{\"\"minutes\"\":10}\""));
  // The connection stays usable after a streamed answer.
  EXPECT_EQ(c.Do("GET", "/api/status", {kRead}).status, 200);
}

// Covers creating, listing and revoking tokens, how input and manager errors map to statuses, and
// the 20-token limit.
TEST_F(ServerTest, Tokens) {
  startServer();
  Client c(url_);
  std::string cookie = signIn(c);
  auto call = [&](const std::string& method, const std::string& path, const std::string& body = "") {
    return c.Do(method, path, {kJSON, cookie}, body);
  };
  Reply r = call("POST", "/api/tokens", R"({"label":"backup","scope":"full"})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto made = json::parse(r.body);
  // The secret is shown only in the create answer; the list below must not contain it.
  EXPECT_EQ(made["token"].get<std::string>().substr(0, 4), "tbk_");
  EXPECT_EQ(made["info"]["label"], "backup");
  std::string id = made["info"]["id"];

  auto list = json::parse(call("GET", "/api/tokens").body);
  EXPECT_EQ(list["max"], 20);
  // Three tokens: the fake's two seeded ones plus the one just made.
  EXPECT_EQ(list["tokens"].size(), 3u);
  EXPECT_EQ(list.dump().find("tbk_"), std::string::npos);

  r = call("DELETE", "/api/tokens/" + id);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(json::parse(r.body)["tokens"].size(), 2u);
  r = call("DELETE", "/api/tokens/" + id);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(errorOf(r), "no such token");

  // Each of these fails before reaching the manager's save, either in the manager's input checks
  // or in the body decoder.
  struct {
    std::string body;
    long status;
    std::string error;
  } refusals[] = {
      {R"({"label":"x"})", 400, "scope must be \"read\" or \"full\""},
      {R"({"label":"","scope":"read"})", 400, "give the token a label"},
      {R"({"label":"x","scope":"read","extra":true})", 400, "request body: json: unknown field \"extra\""},
  };
  for (const auto& tc : refusals) {
    SCOPED_TRACE(tc.body);
    r = call("POST", "/api/tokens", tc.body);
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(errorOf(r), tc.error);
  }
  {
    std::lock_guard<std::mutex> lock(mgr_->mu);
    // A plain Error from the manager gives 500, while core::InvalidConfig errors give 400.
    mgr_->saveError = Error::New("saving configuration: disk full");
  }
  r = call("POST", "/api/tokens", R"({"label":"x","scope":"read"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(errorOf(r), "saving configuration: disk full");
  // The fake checks saveError before looking up the id, so even an existing token's revoke fails.
  r = call("DELETE", "/api/tokens/aaaa0001");
  EXPECT_EQ(r.status, 500);
  {
    std::lock_guard<std::mutex> lock(mgr_->mu);
    mgr_->saveError = Error();
    while (mgr_->tokens.size() < 20) mgr_->tokens.push_back(mgr_->tokens[0]);
  }
  r = call("POST", "/api/tokens", R"({"label":"x","scope":"read"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(errorOf(r), "api_tokens: at most 20 are allowed");
}

TEST_F(ServerTest, PutConfig) {
  startServer();
  Client c(url_);
  std::string cookie = signIn(c);
  auto put = [&](const std::string& body) { return c.Do("PUT", "/api/config", {kJSON, cookie}, body); };
  // An unknown key is refused while decoding the body, so Apply is never called.
  Reply r = put(R"({"no_such_key":1})");
  EXPECT_EQ(r.status, 400);
  EXPECT_THAT(errorOf(r), ::testing::StartsWith("request body: "));
  EXPECT_EQ(mgr_->applies, 0);

  r = put("{}");
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = json::parse(r.body);
  EXPECT_TRUE(j["config"].is_object());
  EXPECT_TRUE(j["status"].is_object());
  // A successful PUT answers the new config, the status, and the lists of restarted, stopped and
  // closed items.
  for (const char* key : {"restarted", "stopped", "closed"}) EXPECT_TRUE(j[key].is_array()) << key;

  {
    std::lock_guard<std::mutex> lock(mgr_->mu);
    mgr_->applyError = core::InvalidConfig("servers[0].port: must be 1 to 65535\nusers: none");
  }
  r = put("{}");
  EXPECT_EQ(r.status, 400);
  // An InvalidConfig message is passed through unchanged, newline included, with status 400.
  EXPECT_EQ(errorOf(r), "servers[0].port: must be 1 to 65535\nusers: none");
  {
    std::lock_guard<std::mutex> lock(mgr_->mu);
    mgr_->applyError = Error::New("saving configuration: read-only file system");
  }
  r = put("{}");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(errorOf(r), "saving configuration: read-only file system");
}

TEST_F(ServerTest, BodyLimit) {
  startServer();
  Client c(url_);
  std::string cookie = signIn(c);
  // Builds a JSON body of exactly total bytes: the 14-byte head and 2-byte tail leave 1048560 'a'
  // characters for total 1048576.
  auto body = [](size_t total) {
    std::string head = R"({"address":")", tail = "\"}";
    return head + std::string(total - head.size() - tail.size(), 'a') + tail;
  };
  // kBodyLimit is 1048576 bytes, and a body of exactly that size is accepted.
  std::string exact = body(kBodyLimit);
  ASSERT_EQ(exact.size(), 1048576u);
  Reply r = c.Do("POST", "/api/unblock", {kJSON, cookie}, exact);
  EXPECT_EQ(r.status, 200) << r.body.substr(0, 200);
  // Bytes after a complete value do not matter.
  r = c.Do("POST", "/api/unblock", {kJSON, cookie}, exact + "   more");
  EXPECT_EQ(r.status, 200) << r.body.substr(0, 200);
  r = c.Do("POST", "/api/unblock", {kJSON, cookie}, body(kBodyLimit + 1));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(errorOf(r), "request body: http: request body too large");
  // 2 << 20 is 2097152 spaces inside the array, so the limit is hit before the value ends.
  r = c.Do("PUT", "/api/config", {kJSON, cookie}, "{\"users\":[" + std::string(2 << 20, ' ') + "]}");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(errorOf(r), "request body: http: request body too large");
}

}  // namespace
}  // namespace tb::admin::testing
