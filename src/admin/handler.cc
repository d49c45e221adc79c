// Building the handler, the route table, the `api` wrapper and the static
// files of the web application.
#include "admin/handler.h"

#include <algorithm>

#include "admin/jsonio.h"
#include "admin/ui_files.h"
#include "base/crypto.h"
#include "platform/password.h"

namespace tb::admin {

namespace {

std::vector<std::string> split(std::string_view path) {
  std::vector<std::string> out;
  // path begins with "/"; every piece after it is a segment, empty ones
  // included, so that "/api//status" matches nothing.
  size_t start = 1;
  while (true) {
    size_t slash = path.find('/', start);
    out.emplace_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// The media type of a Content-Type value, lower-cased, without parameters.
std::string mediaType(std::string_view v) {
  v = v.substr(0, v.find(';'));
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  std::string t(v);
  for (char& c : t) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  size_t slash = t.find('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == t.size()) return {};
  for (char c : t) {
    bool token = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || std::string_view("!#$%&'*+-.^_`|~/").find(c) != std::string_view::npos;
    if (!token) return {};
  }
  if (t.find('/', slash + 1) != std::string::npos) return {};
  return t;
}

// Methods that change state; a browser sends Origin with them.
bool changesState(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

// A refusal before routing: the API's JSON error under /api/, plain text
// elsewhere.
void refuse(std::string_view path, int status, std::string_view message, Answer* ans) {
  if (path.starts_with("/api/")) {
    ans->Set("Cache-Control", "no-store");
    writeError(ans, status, message);
    return;
  }
  ans->status = status;
  ans->Set("Content-Type", "text/plain; charset=utf-8");
  ans->body = std::string(message) + "\n";
}

}  // namespace

Result<std::shared_ptr<Handler>> NewHandler(const Options& options) {
  const std::string& hash = options.Config.PasswordHash;
  if (BcryptCost(hash) < 0) {
    Error why = platform::BcryptCompare(hash, "");
    std::string reason = why.ok() ? "malformed hash" : why.message();
    return Error::New(ErrorKind::kInvalidConfig, "admin.password_hash is not a bcrypt hash: " + reason);
  }
  if (options.Manager == nullptr || options.Logs == nullptr) {
    return Error::New(ErrorKind::kInvalidArgument, "administration page: no manager or activity log");
  }
  return std::shared_ptr<Handler>(new Handler(options));
}

Handler::Handler(const Options& options)
    : mgr_(options.Manager),
      logs_(options.Logs),
      log_(options.Log),
      hash_(options.Config.PasswordHash),
      secure_(options.TLS.has_value()),
      hosts_(options.Config.Bind, options.Config.AllowedHosts),
      now_(options.now) {
  addRoute("GET /api/app", &Handler::app, false);
  addRoute("POST /api/login", &Handler::login, false);
  addRoute("POST /api/logout", &Handler::logout, true);
  addRoute("GET /api/status", &Handler::status, true);
  addRoute("GET /api/dashboard", &Handler::dashboard, true);
  addRoute("POST /api/sessions/{id}/disconnect", &Handler::disconnect, true);
  addRoute("POST /api/start", &Handler::start, true);
  addRoute("POST /api/stop", &Handler::stop, true);
  addRoute("GET /api/config", &Handler::getConfig, true);
  addRoute("PUT /api/config", &Handler::putConfig, true);
  addRoute("POST /api/config/preview", &Handler::previewConfig, true);
  addRoute("GET /api/blocked", &Handler::getBlocked, true);
  addRoute("POST /api/unblock", &Handler::unblock, true);
  addRoute("GET /api/logs", &Handler::getLogs, true);
  addRoute("GET /api/logs.csv", &Handler::exportLogs, true);
  addRoute("GET /api/tokens", &Handler::getTokens, true);
  addRoute("POST /api/tokens", &Handler::postToken, true);
  addRoute("DELETE /api/tokens/{id}", &Handler::deleteToken, true);
  addRoute("GET /metrics", &Handler::metrics, true);
  fallback_ = route{"", "/api/", {}, &Handler::noEndpoint, false};
}

void Handler::addRoute(std::string pattern, op fn, bool signIn) {
  size_t blank = pattern.find(' ');
  route r{pattern.substr(0, blank), pattern, split(std::string_view(pattern).substr(blank + 1)), fn, signIn};
  routes_.push_back(std::move(r));
}

SysTime Handler::now() const { return now_ ? now_() : Now(); }

const Handler::route* Handler::match(const Request& req, std::string_view path, std::string* id) const {
  std::vector<std::string> segs = split(path);
  for (const route& r : routes_) {
    // A GET route answers HEAD too; HEAD is still no read (see api).
    if (r.method != req.method && !(r.method == "GET" && req.method == "HEAD")) continue;
    if (r.segments.size() != segs.size()) continue;
    bool ok = true;
    std::string got;
    for (size_t i = 0; i < segs.size() && ok; ++i) {
      if (r.segments[i] == "{id}") {
        ok = !segs[i].empty() && PercentDecode(segs[i], &got);
      } else {
        ok = r.segments[i] == segs[i];
      }
    }
    if (ok) {
      *id = got;
      return &r;
    }
  }
  return nullptr;
}

void Handler::Handle(const Request& req, Answer* ans) {
  ans->Set("Content-Security-Policy",
           "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'; base-uri 'none'; form-action 'self'");
  ans->Set("X-Content-Type-Options", "nosniff");
  ans->Set("X-Frame-Options", "DENY");
  ans->Set("Referrer-Policy", "no-referrer");
  std::string_view path = req.Path();
  Authority host;
  if (!admitHost(req, path, &host, ans)) return;
  if (path.empty() || path.front() != '/') {
    ans->status = 400;
    ans->Set("Content-Type", "text/plain; charset=utf-8");
    ans->body = "400 Bad Request\n";
    return;
  }
  if (!path.starts_with("/api/") && path != "/metrics") {
    serveStatic(req, path, ans);
    return;
  }
  std::string id;
  const route* r = match(req, path, &id);
  if (r == nullptr) r = &fallback_;
  call c{req, std::move(id), r->pattern, std::move(host)};
  api(*r, c, ans);
}

bool Handler::admitHost(const Request& req, std::string_view path, Authority* host, Answer* ans) const {
  // SECURITY: a page elsewhere whose name was made to resolve to this
  // address reaches it with its own name in Host; IP literals and listed
  // names cannot be rebound that way.
  if (req.Count("host") != 1) {
    refuse(path, 400, "the request needs exactly one Host header", ans);
    return false;
  }
  if (!parseAuthority(req.Header("host"), host)) {
    refuse(path, 400, "malformed Host header", ans);
    return false;
  }
  if (!hosts_.Allows(*host)) {
    refuse(path, 421, "this page does not answer to that host name; list it in admin.allowed_hosts to use it", ans);
    return false;
  }
  return true;
}

void Handler::api(const route& r, const call& c, Answer* ans) {
  const Request& req = c.req;
  ans->Set("Cache-Control", "no-store");
  if (std::string_view site = req.Header("sec-fetch-site"); !site.empty() && site != "same-origin" && site != "none") {
    writeError(ans, 403, "cross-site request refused");
    return;
  }
  // SECURITY: behind the SameSite cookie, a browser's request that changes
  // state must come from this page's own origin. Scripts and curl send no
  // Origin and pass.
  if (changesState(req.method) && req.Count("origin") > 0 &&
      (req.Count("origin") != 1 || !sameOrigin(req.Header("origin"), c.host, secure_))) {
    writeError(ans, 403, "cross-origin request refused");
    return;
  }
  bool token = false;
  if (r.signIn && !req.Header("authorization").empty()) {
    token = true;
    if (!bearerAuth(c, ans)) return;
  }
  if (req.method != "GET") {
    if (mediaType(req.Header("content-type")) != "application/json" && !token) {
      writeError(ans, 415, "Content-Type must be application/json");
      return;
    }
    // The body itself was cut at kBodyLimit by the HTTP layer; readJSON
    // fails on a value that runs past it.
  }
  if (r.signIn && !token && !hasSession(req)) {
    writeError(ans, 401, "sign in first");
    return;
  }
  (this->*r.fn)(c, ans);
}

void Handler::noEndpoint(const call&, Answer* ans) { writeError(ans, 404, "no such endpoint"); }

void Handler::serveStatic(const Request&, std::string_view path, Answer* ans) {
  std::string name;
  if (path == "/") {
    name = "index.html";
  } else if (!PercentDecode(path.substr(1), &name)) {
    name.clear();
  }
  const UiFile* f = findUiFile(name);
  if (f == nullptr) {
    ans->status = 404;
    ans->Set("Content-Type", "text/plain; charset=utf-8");
    ans->body = "404 page not found\n";
    return;
  }
  ans->status = 200;
  ans->Set("Content-Type", std::string(f->contentType));
  ans->body.assign(f->data, f->size);
}

}  // namespace tb::admin
