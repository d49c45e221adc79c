// Request and Answer: one HTTP exchange of the administration page in plain
// form, free of the HTTP library, so that the handler, its sign-in checks and
// its endpoints can be built and tested without a network.
//
// The HTTP layer (server.cc) fills a Request from the wire and sends the
// Answer back. Both are values owned by the one request's task; not shared
// between threads.
#ifndef TB_ADMIN_MESSAGE_H_
#define TB_ADMIN_MESSAGE_H_

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tb::admin {

// The largest request body read; reading past it fails.
constexpr size_t kBodyLimit = 1 << 20;

struct Request {
  std::string method;  // as sent, case-sensitive
  std::string target;  // the request target as sent ("/api/logs?after=3")
  std::string remote;  // the peer's host, without port
  // Header fields in arrival order, names lower-cased.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;           // at most kBodyLimit bytes
  bool bodyTooLarge = false;  // the client sent more than kBodyLimit bytes

  // The first value of the field (name lower-case), or empty.
  std::string_view Header(std::string_view name) const;
  // How many fields of that name (lower-case) came.
  size_t Count(std::string_view name) const;
  // The path part of the target (before "?"), still percent-encoded.
  std::string_view Path() const;
  // The query part of the target (after "?"), or empty.
  std::string_view Query() const;
};

// Writes one piece of a streamed body; false when the client is gone (the
// producer should then stop).
using BodyWriter = std::function<bool(std::string_view)>;

struct Answer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the body is produced by this function (sent chunked) and
  // `body` is unused.
  std::function<void(const BodyWriter&)> stream;

  // Replaces every field of that name (case-insensitive) with one value.
  void Set(std::string_view name, std::string value);
  // Adds a field, keeping others of the same name (Set-Cookie).
  void Add(std::string name, std::string value);
  // The first value of the field, or empty.
  std::string_view Get(std::string_view name) const;
};

// Percent-decodes s; false on a malformed escape.
bool PercentDecode(std::string_view s, std::string* out);
// The first value of key in a query string ("a=1&b=2"; '+' is a blank),
// with found set; malformed escapes make a pair count as absent.
std::string QueryValue(std::string_view query, std::string_view key, bool* found);
// The value of the first cookie of that name in the request's Cookie
// fields, with found set.
std::string CookieValue(const Request& req, std::string_view name, bool* found);

}  // namespace tb::admin

#endif  // TB_ADMIN_MESSAGE_H_
