// Handler: the administration page's request handler. It sets the security
// headers on every answer, refuses requests whose Host the page does not
// answer to (HostPolicy), routes /api/ requests and GET /metrics through
// the `api` wrapper (cross-site and cross-origin checks, API token or
// sign-in, content type, body limit) to their operations, and answers every
// other path from the
// web application's files compiled into the program.
//
// It also holds the sign-in state: the live sign-in sessions and the recent
// wrong passwords and tokens of each address, in memory only.
//
// Ownership: the Server owns one Handler for its whole life.
// Thread-safety: Handle may run on many threads at once. One lock (mu_)
// guards sessions_ and failures_ and is held only for short map updates,
// never across a call into the manager, the log buffer, bcrypt or logging.
#ifndef TB_ADMIN_HANDLER_H_
#define TB_ADMIN_HANDLER_H_

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "admin/host_policy.h"
#include "admin/message.h"
#include "admin/options.h"
#include "base/error.h"
#include "base/timefmt.h"

namespace tb::admin {

// Sign-in sessions last this long from sign-in, however often used.
constexpr std::chrono::hours kSessionLife{12};
// Lock-out: this many wrong passwords or tokens within the window.
constexpr int kMaxFailures = 5;
constexpr std::chrono::seconds kFailureWindow{60};
// The most API tokens a configuration holds.
constexpr int kMaxTokens = 20;
inline constexpr char kCookieName[] = "tarnbay_session";

// The route patterns an API token may use.
bool isTokenRoute(std::string_view pattern);

// The token of an Authorization header value "Bearer <token>" (scheme in
// any letter case, blanks around the token removed); false for another
// scheme or a value without a blank.
bool bearerToken(std::string_view header, std::string* token);

class Handler;
// Checks the password hash's form and builds the handler with its routes.
Result<std::shared_ptr<Handler>> NewHandler(const Options& options);

class Handler {
 public:
  // Answers one request, whatever its path.
  void Handle(const Request& req, Answer* ans);

  // For tests: the number of live sessions and failure records.
  size_t TEST_Sessions();

 private:
  friend Result<std::shared_ptr<Handler>> NewHandler(const Options& options);

  // What an operation gets besides the request.
  struct call {
    const Request& req;
    std::string id;       // the {id} segment, decoded; empty when none
    std::string pattern;  // "GET /api/status"
    Authority host;       // the request's Host, which the policy allowed
  };
  using op = void (Handler::*)(const call&, Answer*);
  struct route {
    std::string method;
    std::string pattern;  // method, blank, path
    std::vector<std::string> segments;
    op fn;
    bool signIn;
  };

  Handler(const Options& options);
  void addRoute(std::string pattern, op fn, bool signIn);
  // The matching route and its {id}, or nullptr.
  const route* match(const Request& req, std::string_view path, std::string* id) const;
  // The request's one Host header when the page answers to it; else answers
  // the refusal (400 or 421) and gives false.
  bool admitHost(const Request& req, std::string_view path, Authority* host, Answer* ans) const;
  void api(const route& r, const call& c, Answer* ans);
  void serveStatic(const Request& req, std::string_view path, Answer* ans);
  SysTime now() const;

  // Sign-in and tokens (auth.cc).
  // The time left of the address's lock-out; zero or less when it may try.
  // Drops its failures older than the window.
  // REQUIRES: mu_ held.
  std::chrono::nanoseconds lockedOut(const std::string& remote, SysTime t);
  // One step under the lock: when the address is not locked out, records a
  // failure now (*slot) in advance and gives true; else sets *left and gives
  // false. An attempt that turns out right or unreadable takes its slot back
  // (release), so parallel wrong guesses can never exceed the limit.
  bool reserve(const std::string& remote, SysTime* slot, std::chrono::nanoseconds* left);
  void release(const std::string& remote, SysTime slot);
  bool hasSession(const Request& req);
  bool bearerAuth(const call& c, Answer* ans);
  void tooMany(Answer* ans, std::chrono::nanoseconds left, const char* message);
  std::string cookie(std::string_view value, int maxAge) const;
  void login(const call& c, Answer* ans);
  void logout(const call& c, Answer* ans);

  // Endpoints (ops.cc, logs.cc).
  void app(const call& c, Answer* ans);
  void status(const call& c, Answer* ans);
  void start(const call& c, Answer* ans);
  void stop(const call& c, Answer* ans);
  void getConfig(const call& c, Answer* ans);
  void putConfig(const call& c, Answer* ans);
  void previewConfig(const call& c, Answer* ans);
  void getBlocked(const call& c, Answer* ans);
  void unblock(const call& c, Answer* ans);
  void getLogs(const call& c, Answer* ans);
  void exportLogs(const call& c, Answer* ans);
  void dashboard(const call& c, Answer* ans);
  void disconnect(const call& c, Answer* ans);
  void getTokens(const call& c, Answer* ans);
  void postToken(const call& c, Answer* ans);
  void deleteToken(const call& c, Answer* ans);
  void noEndpoint(const call& c, Answer* ans);
  void metrics(const call& c, Answer* ans);  // metrics.cc

  // Constant after construction.
  const std::shared_ptr<admin::Manager> mgr_;
  const std::shared_ptr<logbuf::Buffer> logs_;
  const log::Logger log_;
  const std::string hash_;
  const bool secure_;
  const HostPolicy hosts_;
  const std::function<SysTime()> now_;
  std::vector<route> routes_;
  route fallback_;

  std::mutex mu_;
  std::map<std::string, SysTime> sessions_;                    // guarded by mu_; id to expiry
  std::map<std::string, std::deque<SysTime>> failures_;        // guarded by mu_; oldest first
};

}  // namespace tb::admin

#endif  // TB_ADMIN_HANDLER_H_
