// Sign-in with the administrator password, sign-out, sign-in sessions, API
// tokens and the lock-out of addresses that guess.
#include <strings.h>

#include <algorithm>
#include <array>

#include "admin/handler.h"
#include "admin/jsonio.h"
#include "log/events.h"
#include "platform/password.h"
#include "platform/random.h"

namespace tb::admin {

namespace {

// The routes an API token may reach, written as "METHOD pattern". bearerAuth matches the request's
// route pattern against this list, so a route missing from it answers every token with 403.
constexpr std::array<std::string_view, 13> kTokenRoutes = {
    "GET /api/status", "POST /api/start",    "POST /api/stop",    "GET /api/config",
    "PUT /api/config", "GET /api/blocked",   "POST /api/unblock", "GET /api/logs",
    "GET /api/logs.csv", "GET /api/dashboard", "POST /api/sessions/{id}/disconnect", "GET /metrics",
    "POST /api/config/preview",
};

// The same six characters that isspace treats as blanks in the C locale, with no dependence on the
// locale and no char-sign casts.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

}  // namespace

// Matches the whole pattern text exactly, with a linear search over the thirteen entries.
bool isTokenRoute(std::string_view pattern) {
  return std::find(kTokenRoutes.begin(), kTokenRoutes.end(), pattern) != kTokenRoutes.end();
}

// Splits at the first space and compares the scheme without regard to case, so both "Bearer abc"
// and "bearer  abc " yield "abc". A header with no space, or with another scheme, returns false
// and leaves token untouched. An empty token still returns true, so the caller must check for it.
bool bearerToken(std::string_view header, std::string* token) {
  size_t blank = header.find(' ');
  if (blank == std::string_view::npos) return false;
  std::string_view scheme = header.substr(0, blank);
  if (scheme.size() != 6 || strncasecmp(scheme.data(), "Bearer", 6) != 0) return false;
  std::string_view rest = header.substr(blank + 1);
  while (!rest.empty() && isSpace(rest.front())) rest.remove_prefix(1);
  while (!rest.empty() && isSpace(rest.back())) rest.remove_suffix(1);
  token->assign(rest);
  return true;
}

// Runs with mu_ held. It drops failures older than kFailureWindow and forgets the address once
// none remain. It returns a wait only when at least kMaxFailures remain: the time until the oldest
// one leaves the window. With window W and the oldest failure 20 s ago, the wait is W minus 20 s.
std::chrono::nanoseconds Handler::lockedOut(const std::string& remote, SysTime t) {
  auto it = failures_.find(remote);
  if (it == failures_.end()) return {};
  std::deque<SysTime>& times = it->second;
  std::erase_if(times, [&](SysTime f) { return t - f >= kFailureWindow; });
  if (times.empty()) {
    failures_.erase(it);
    return {};
  }
  if (times.size() < static_cast<size_t>(kMaxFailures)) return {};
  return kFailureWindow - (t - times.front());
}

// Records the attempt as a failure before the credential is checked. Parallel guesses from one
// address therefore all count while the slow comparison runs. The time is returned in slot, so
// that release can remove this one entry when the attempt turns out not to be a wrong guess.
bool Handler::reserve(const std::string& remote, SysTime* slot, std::chrono::nanoseconds* left) {
  SysTime t = now();
  std::lock_guard<std::mutex> lock(mu_);
  *left = lockedOut(remote, t);
  if (left->count() > 0) return false;
  // Appending keeps the deque in arrival order, which lets lockedOut treat front() as the oldest.
  failures_[remote].push_back(t);
  *slot = t;
  return true;
}

void Handler::release(const std::string& remote, SysTime slot) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = failures_.find(remote);
  if (it == failures_.end()) return;
  auto& times = it->second;
  // Searches from the newest end and erases one matching time. std::next(f).base() is the forward
  // iterator to the element f points at. If login has already erased the address, nothing is left
  // to remove.
  if (auto f = std::find(times.rbegin(), times.rend(), slot); f != times.rend()) times.erase(std::next(f).base());
  if (times.empty()) failures_.erase(it);
}

// A wait of 2.5 s gives Retry-After 3, and exactly 2 s also gives 3, so the header never says 0.
void Handler::tooMany(Answer* ans, std::chrono::nanoseconds left, const char* message) {
  // Whole seconds left, rounded down, plus one.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(left).count() + 1;
  ans->Set("Retry-After", std::to_string(secs));
  writeError(ans, 429, message);
}

// With an empty value and maxAge 0, as logout sends, the cookie tells the browser to drop the
// session.
std::string Handler::cookie(std::string_view value, int maxAge) const {
  std::string c = std::string(kCookieName) + "=" + std::string(value) + "; Path=/; Max-Age=" + std::to_string(maxAge) +
                  "; HttpOnly";
  if (secure_) c += "; Secure";
  c += "; SameSite=Strict";
  return c;
}

// A session found past its expiry is erased here. Without a cookie the lock is never taken.
bool Handler::hasSession(const Request& req) {
  bool found = false;
  std::string id = CookieValue(req, kCookieName, &found);
  if (!found) return false;
  SysTime t = now();
  std::lock_guard<std::mutex> lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return false;
  if (t > it->second) {
    sessions_.erase(it);
    return false;
  }
  return true;
}

// A malformed body releases the reserved slot because it is no guess. A wrong password keeps the
// slot as a failure. A successful sign-in clears every failure of the address.
void Handler::login(const call& c, Answer* ans) {
  const std::string& remote = c.req.remote;
  SysTime slot;
  std::chrono::nanoseconds left{};
  if (!reserve(remote, &slot, &left)) {
    tooMany(ans, left, "too many wrong passwords; try again in a minute");
    return;
  }
  std::string password;
  if (!readJSON(ans, c.req, {{"password", &password}})) {
    release(remote, slot);
    return;
  }
  // The slow comparison runs outside the lock; the failure is already
  // recorded in advance.
  if (!platform::BcryptCompare(hash_, password).ok()) {
    log_.Log(log::events::kAdminLoginFailed, {log::Str("remote", remote)});
    writeError(ans, 401, "wrong password");
    return;
  }
  Result<std::string> id = platform::RandomHex(32);
  if (!id.ok()) {
    release(remote, slot);
    writeError(ans, 500, "could not create a session");
    return;
  }
  {
    SysTime t = now();
    std::lock_guard<std::mutex> lock(mu_);
    // Prunes expired sessions on each sign-in, since hasSession removes only the ones it is asked
    // about.
    std::erase_if(sessions_, [&](const auto& s) { return s.second < t; });
    sessions_[*id] = t + kSessionLife;
    failures_.erase(remote);
  }
  // Max-Age equals the server-side session life in seconds.
  ans->Add("Set-Cookie", cookie(*id, static_cast<int>(std::chrono::seconds(kSessionLife).count())));
  log_.Log(log::events::kAdminLogin, {log::Str("remote", remote)});
  writeJSON(ans, 200, statusJson(mgr_->Status()));
}

// Answers 200 with a clearing cookie even when there is no cookie or the id is unknown.
void Handler::logout(const call& c, Answer* ans) {
  bool found = false;
  std::string id = CookieValue(c.req, kCookieName, &found);
  if (found) {
    std::lock_guard<std::mutex> lock(mu_);
    sessions_.erase(id);
  }
  ans->Add("Set-Cookie", cookie("", 0));
  writeJSON(ans, 200, "{}");
}

// A missing or wrong token keeps the reserved failure, so tokens and passwords share one lock-out
// count per address. Every false return has already written the answer.
bool Handler::bearerAuth(const call& c, Answer* ans) {
  const std::string& remote = c.req.remote;
  std::string path(c.req.Path());
  SysTime slot;
  std::chrono::nanoseconds left{};
  if (!reserve(remote, &slot, &left)) {
    tooMany(ans, left, "too many wrong tokens or passwords; try again in a minute");
    return false;
  }
  std::string text;
  std::optional<core::TokenInfo> tok;
  if (bearerToken(c.req.Header("authorization"), &text) && !text.empty()) tok = mgr_->LookupToken(text);
  if (!tok) {
    log_.Log(log::events::kApiTokenFailed, {log::Str("remote", remote), log::Str("path", path)});
    ans->Set("WWW-Authenticate", "Bearer realm=\"tarnbay\"");
    writeError(ans, 401, "invalid API token");
    return false;
  }
  // A known token is no failure, whatever follows.
  release(remote, slot);
  if (!isTokenRoute(c.pattern)) {
    writeError(ans, 403, "this endpoint needs the signed-in administrator, not an API token");
    return false;
  }
  // Only the "full" scope may use methods other than GET. Every other scope is read-only.
  if (tok->Scope != "full" && c.req.method != "GET") {
    writeError(ans, 403, "this API token is read-only");
    return false;
  }
  // Runs for every accepted request, including /metrics, which is not logged.
  mgr_->TouchToken(tok->ID);
  // A scraper reads every few seconds; logging each read would push the
  // activity out of the log.
  if (c.pattern == "GET /metrics") return true;
  log_.Log(log::events::kApiTokenUsed, {log::Str("token", tok->Label), log::Str("id", tok->ID), log::Str("method", c.req.method),
                               log::Str("path", path), log::Str("remote", remote)});
  return true;
}

// The count includes expired sessions that have not yet been pruned.
size_t Handler::TEST_Sessions() {
  std::lock_guard<std::mutex> lock(mu_);
  return sessions_.size();
}

}  // namespace tb::admin
