// Fuzz target: the administration page's request handling, in process. The
// input is raw HTTP/1.1 (one or more requests) read by Beast's parser with
// the server's limits, each request turned into the handler's Request by
// the server's own conversion and answered by a handler built by NewHandler
// over a manager stand-in and an activity log. The first byte of the input adds
// credentials the fuzzer cannot know: a live sign-in cookie, a full or a
// read-only API token, and picks the client's address.
//
// Every answer must have a valid status, header values without line
// breaks, and a JSON body wherever it says it is JSON.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "admin/backend.h"
#include "admin/beast_request.h"
#include "admin/handler.h"
#include "platform/password.h"
#include "check.h"
#include "config/config.h"
#include "core/errors.h"
#include "core/manager.h"
#include "fixture.h"
#include "logbuf/buffer.h"

namespace {

using namespace tb;
namespace beast = boost::beast;
namespace http = beast::http;

// The sign-in password; Get hashes it into the page's options and SignIn posts it to the login
// endpoint.
constexpr char kPassword[] = "fuzz-admin-password";
// LookupToken accepts this text only while token aaaa0002 (scope full) is still listed.
constexpr char kFullToken[] = "tbk_2222222222222222222222222222222222222222222222222222222222222222";
// LookupToken accepts this text only while token aaaa0001 (scope read) is still listed.
constexpr char kReadToken[] = "tbk_1111111111111111111111111111111111111111111111111111111111111111";

constexpr char kConfig[] = R"({
  "root": "/srv/files",
  "servers": [
    {"protocol": "ftp", "bind": "127.0.0.1", "port": 2121, "passive_ports": "50000-50100"},
    {"protocol": "sftp", "bind": "::1", "port": 2222}
  ],
  "users": [
    {"username": "alice", "password_hash": "HASH",
     "home": "alice", "permissions": ["read", "write", "delete", "list"]}
  ],
  "security": {"allow": ["10.0.0.0/8"], "deny": ["10.9.0.0/16"], "max_connections": 50},
  "hooks": [{"url": "https://hooks.example/tarnbay", "events": ["upload"], "secret": "s3cret"}],
  "commands": [{"name": "notify", "events": ["login"], "path": "/usr/bin/true", "args": ["{user}"]}]
})";

SysTime FixedNow() { return SysTime{std::chrono::seconds(1765000000)}; }

// The manager the page talks to: canned state, reset before every input,
// with edits checked as the real manager checks them (but never saved and
// without hashing new passwords, which would take a tenth of a second).
class Manager : public admin::Manager {
 public:
  // Every input starts from the same configuration, tokens, sessions and blocks, so edits,
  // revocations and disconnects made by one input never reach the next.
  void Reset() {
    std::lock_guard<std::mutex> lock(mu_);
    // The initializer runs only on the first Reset, so alice's password hash is computed once per
    // process.
    static const config::Config base = [] {
      std::string text = kConfig;
      text.replace(text.find("HASH"), 4, tb::platform::BcryptHash("alice-password", 4).value());
      config::Config c = config::Decode(text).value();
      // The record comes from text, not from a file, so Dir is set here; Apply later carries it
      // into records edited through the page.
      c.Dir = "/srv";
      return c;
    }();
    // A clone, so later edits to saved_ never touch the static base.
    saved_ = config::Clone(base);
    running_ = false;
    tokens_.clear();
    tokens_.push_back({"aaaa0001", "reader", "read", Timestamp{FixedNow(), 0}, {}});
    tokens_.push_back({"aaaa0002", "writer", "full", Timestamp{FixedNow(), 3600}, {}});
    sessions_ = {{"s1", 0, "ftp", "10.0.0.1:5000", "alice", FixedNow(), 10, 20, 1},
                 {"s2", 1, "sftp", "[::1]:6000", "", FixedNow(), 0, 0, 0}};
    // One block runs until ten minutes after FixedNow; the other ends at FixedNow itself.
    blocks_ = {{"10.0.0.2", FixedNow() + std::chrono::minutes(10), 1}, {"2001:db8::1", FixedNow(), 2}};
  }

  // The one listed server's running flag follows running_, and Since is set only while running, so
  // Start and Stop show up in the status.
  core::Status Status() override {
    std::lock_guard<std::mutex> lock(mu_);
    core::Status st;
    st.Running = running_;
    if (running_) st.Since = Timestamp{FixedNow(), 0};
    st.Servers.push_back({"ftp", "127.0.0.1:2121", running_, false, 1});
    return st;
  }
  Error Start() override {
    std::lock_guard<std::mutex> lock(mu_);
    running_ = true;
    return {};
  }
  Error Stop() override {
    std::lock_guard<std::mutex> lock(mu_);
    running_ = false;
    return {};
  }
  // The page sees hook secrets only as a HasSecret flag and no password hashes at all; Security
  // and Log are filled in from their defaults.
  config::Config View() override {
    std::lock_guard<std::mutex> lock(mu_);
    config::Config v = config::Clone(saved_);
    for (auto& h : v.Hooks) {
      h.HasSecret = !h.Secret.empty();
      h.Secret.clear();
    }
    for (auto& u : v.Users) u.PasswordHash.clear();
    v.Security = config::SecurityOrDefault(saved_);
    v.Log = config::LogOrDefault(saved_);
    return v;
  }
  // When any user carries a plain password, the edited record is taken whole and each such user
  // gets alice's saved hash in place of a new bcrypt hash; otherwise core::merge combines the
  // saved and edited records. Either way saved_ changes only if Validate passes.
  Error Apply(const config::Config& edited) override {
    std::lock_guard<std::mutex> lock(mu_);
    config::Config next;
    bool plain = false;
    for (const auto& u : edited.Users) plain = plain || !u.Password.empty();
    if (plain) {
      next = config::Clone(edited);
      for (auto& u : next.Users) {
        // With no saved users the hash is left empty.
        if (!u.Password.empty()) u.PasswordHash = saved_.Users.empty() ? "" : saved_.Users[0].PasswordHash;
        u.Password.clear();
      }
      next.Dir = saved_.Dir;
    } else {
      // A merge that fails is reported as an invalid configuration, and saved_ stays as it was.
      auto merged = core::merge(saved_, edited);
      if (!merged.ok()) return core::InvalidConfig(merged.error());
      next = std::move(merged).value();
    }
    if (Error err = config::Validate(&next); !err.ok()) return core::InvalidConfig(err);
    saved_ = std::move(next);
    return {};
  }
  std::vector<session::Info> Sessions() override {
    std::lock_guard<std::mutex> lock(mu_);
    return sessions_;
  }
  bool Disconnect(std::string_view id) override {
    std::lock_guard<std::mutex> lock(mu_);
    // erase_if returns how many sessions it removed, so the result is true only if some session
    // had this ID.
    return std::erase_if(sessions_, [&](const session::Info& s) { return s.ID == id; }) > 0;
  }
  std::vector<guard::Block> Blocks() override {
    std::lock_guard<std::mutex> lock(mu_);
    return blocks_;
  }
  bool Unblock(std::string_view address) override {
    std::lock_guard<std::mutex> lock(mu_);
    return std::erase_if(blocks_, [&](const guard::Block& b) { return b.Address == address; }) > 0;
  }
  std::vector<hooks::Result> HookResults() override { return {}; }
  core::Stats Stats() override { return {}; }
  std::vector<core::FileEvent> RecentFiles() override { return {}; }
  std::vector<core::TokenInfo> ListTokens() override {
    std::lock_guard<std::mutex> lock(mu_);
    return tokens_;
  }
  // The label, the scope and the token count are checked in that order, so the first failing check
  // gives the error. New IDs count up from the list size: with the two reset tokens the next is
  // "bbbb1002". LookupToken never accepts the returned secret.
  Result<std::pair<std::string, core::TokenInfo>> CreateToken(std::string_view label, std::string_view scope) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (std::string why = config::ValidTokenLabel(label); !why.empty()) {
      return core::InvalidConfig(Error::New(why));
    }
    if (scope != "read" && scope != "full") return core::InvalidConfig(Error::New("bad scope"));
    if (tokens_.size() >= static_cast<size_t>(admin::kMaxTokens)) return core::InvalidConfig(Error::New("too many tokens"));
    core::TokenInfo t{"bbbb" + std::to_string(1000 + tokens_.size()), std::string(label), std::string(scope),
                      Timestamp{FixedNow(), 0}, {}};
    tokens_.push_back(t);
    return std::make_pair(std::string("tbk_") + std::string(64, 'c'), t);
  }
  Result<bool> RevokeToken(std::string_view id) override {
    std::lock_guard<std::mutex> lock(mu_);
    return std::erase_if(tokens_, [&](const core::TokenInfo& t) { return t.ID == id; }) > 0;
  }
  // A revoked token fails even with the right text: after RevokeToken("aaaa0002"), kFullToken
  // finds nothing.
  std::optional<core::TokenInfo> LookupToken(std::string_view token) override {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& t : tokens_) {
      if ((token == kReadToken && t.ID == "aaaa0001") || (token == kFullToken && t.ID == "aaaa0002")) return t;
    }
    return std::nullopt;
  }
  // Does nothing, so a token's last-use time never changes.
  void TouchToken(std::string_view) override {}

 private:
  // Guards every field below; each method that reads or changes them locks it first.
  std::mutex mu_;
  config::Config saved_;
  bool running_ = false;
  std::vector<core::TokenInfo> tokens_;
  std::vector<session::Info> sessions_;
  std::vector<guard::Block> blocks_;
};

// Built once and shared by all inputs; only the manager's state is reset between them.
struct Setup {
  std::shared_ptr<Manager> mgr = std::make_shared<Manager>();
  std::shared_ptr<logbuf::Buffer> logs = logbuf::Buffer::New(100);
  admin::Options opts;
};

// Allocated once and never freed, so the setup outlives every input.
Setup& Get() {
  static Setup* s = [] {
    auto* st = new Setup;
    st->opts.Config.Bind = "127.0.0.1";
    st->opts.Config.PasswordHash = tb::platform::BcryptHash(kPassword, 4).value();
    st->opts.Manager = st->mgr;
    st->opts.Logs = st->logs;
    // A fixed clock, so any time the handler computes is the same on every run.
    st->opts.now = FixedNow;
    // Records go into the 100-entry activity buffer and then on to a handler that drops them.
    log::Logger logger(st->logs->Handler(std::make_shared<fuzz::DropHandler>()));
    st->opts.Log = logger;
    // Some history for the log endpoints and the export, with text that
    // needs escaping in JSON and CSV.
    logger.Info("login", {log::Str("proto", "ftp"), log::Str("user", "al\"ice,\n=cmd"), log::Str("remote", "10.0.0.1:1")});
    // The path holds a byte that is not valid UTF-8 plus a control character, and the byte count
    // is negative.
    logger.Warn("denied", {log::Str("path", "/a\xff\x01b"), log::Int("bytes", -5)});
    logger.Info("upload", {log::Str("path", "=HYPERLINK(\"x\")"), log::Int("bytes", 1234)});
    return st;
  }();
  return *s;
}

// A streamed body is pulled through its callback and collected up to 4 MiB (4u << 20 = 4,194,304
// bytes). The callback always returns true, so the stream runs to its end even after the cap. The
// JSON check then reads the collected text.
void CheckAnswer(const admin::Answer& ans) {
  FUZZ_CHECK(ans.status >= 100 && ans.status <= 599, "a valid status");
  for (const auto& [name, value] : ans.headers) {
    // A colon, CR or LF in a name would let it spill into the value or into another header.
    FUZZ_CHECK(name.find_first_of("\r\n:") == std::string::npos, "header names are tokens");
    FUZZ_CHECK(value.find_first_of("\r\n") == std::string::npos && value.find('\0') == std::string::npos,
               "no line breaks in header values");
  }
  std::string body = ans.body;
  if (ans.stream) {
    body.clear();
    ans.stream([&](std::string_view piece) {
      if (body.size() < (4u << 20)) body.append(piece);
      return true;
    });
  }
  if (ans.Get("Content-Type").starts_with("application/json")) {
    FUZZ_CHECK(nlohmann::json::accept(body), body.c_str());
  }
}

// Returns the cookie's value: the text between the first '=' and the first ';'. From "name=abc;
// Path=/" it returns "abc". Aborts if the sign-in does not answer 200 with such a cookie.
std::string SignIn(admin::Handler& h) {
  admin::Request req;
  req.method = "POST";
  req.target = "/api/login";
  req.remote = "127.0.0.1";
  req.headers = {{"host", "127.0.0.1"}, {"content-type", "application/json"}};
  req.body = std::string("{\"password\":\"") + kPassword + "\"}";
  admin::Answer ans;
  h.Handle(req, &ans);
  std::string_view c = ans.Get("Set-Cookie");
  const size_t eq = c.find('='), semi = c.find(';');
  if (ans.status != 200 || eq == std::string_view::npos) std::abort();
  return std::string(c.substr(eq + 1, semi - eq - 1));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The flags byte is needed; inputs over 256 KiB are skipped.
  if (size < 1 || size > 256 * 1024) return 0;
  Setup& s = Get();
  s.mgr->Reset();
  // A handler is built for every input over the freshly reset manager; if it cannot be built, the
  // abort reports the input.
  auto h = admin::NewHandler(s.opts);
  if (!h.ok()) std::abort();
  admin::Handler& handler = **h;

  // Bit 0 signs in and adds the cookie, bit 1 adds the full token, bit 2 adds the read token, and
  // bits 3-4 pick the client address.
  const uint8_t flags = data[0];
  std::string cookie;
  if (flags & 1) cookie = SignIn(handler);
  static const char* const kRemotes[] = {"127.0.0.1", "::1", "10.0.0.7", "2001:db8::5"};
  // For example, flags 0x18 give (0x18 >> 3) & 3 = 3, so the client is "2001:db8::5".
  const std::string remote = kRemotes[(flags >> 3) & 3];

  // The rest of the input is copied into the buffer that Beast's parser reads from.
  beast::flat_buffer buf;
  if (size > 1) {
    auto in = buf.prepare(size - 1);
    std::memcpy(in.data(), data + 1, size - 1);
    buf.commit(size - 1);
  }
  // At most eight requests, each read by a fresh parser from what the previous ones left in the
  // buffer.
  for (int n = 0; n < 8 && buf.size() > 0; ++n) {
    http::request_parser<http::string_body> p;
    // The header limit is 64 KiB (64 << 10); eager mode lets one put call parse the body along
    // with the header.
    p.header_limit(64 << 10);
    p.body_limit(admin::kBodyLimit);
    p.eager(true);
    beast::error_code ec;
    // Bytes the parser has used are dropped from the buffer. need_more with nothing used means
    // only an incomplete piece is left, so the loop stops; any other error also ends it.
    while (!p.is_done() && buf.size() > 0) {
      const size_t used = p.put(buf.data(), ec);
      buf.consume(used);
      if (ec == http::error::need_more) {
        ec = {};
        if (used == 0) break;
        continue;
      }
      if (ec) break;
    }
    // Without a whole header there is no request to hand over, and nothing after it can be read in
    // step.
    if (!p.is_header_done()) break;
    // A body over the limit is still handled, with bodyTooLarge set.
    bool tooLarge = ec == http::error::body_limit;
    if (!p.is_done() && !tooLarge) {
      // The rest of the body never came: the server would time out.
      p.put_eof(ec);
      // When even the end of input cannot complete the request, it is never handled.
      if (!p.is_done()) break;
    }
    auto& head = p.get();
    admin::Request req = admin::RequestOf(head, remote);
    // Added after the request's own headers, so a cookie header sent in the input comes first.
    if (!cookie.empty()) req.headers.emplace_back("cookie", std::string(admin::kCookieName) + "=" + cookie);
    if (flags & 2) req.headers.emplace_back("authorization", std::string("Bearer ") + kFullToken);
    // Lower-case scheme, a double space and a trailing space. With bit 1 also set, the request
    // carries two authorization headers.
    if (flags & 4) req.headers.emplace_back("authorization", std::string("bearer  ") + kReadToken + " ");
    req.body = std::move(head.body());
    // Cut to the limit the server would hold, even when the body came in over it.
    if (req.body.size() > admin::kBodyLimit) req.body.resize(admin::kBodyLimit);
    req.bodyTooLarge = tooLarge;

    admin::Answer ans;
    handler.Handle(req, &ans);
    CheckAnswer(ans);
    // The server would close the connection after an oversized body or a request that does not
    // keep it alive, so no further request is read.
    if (tooLarge || !head.keep_alive()) break;
  }
  return 0;
}
