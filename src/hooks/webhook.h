// Webhook helpers: the outcome record of one delivery, the request
// signature, and the reduced forms of a webhook address that events and the
// dashboard show.
//
// All functions are pure and thread-safe.
#ifndef TB_HOOKS_WEBHOOK_H_
#define TB_HOOKS_WEBHOOK_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/timefmt.h"
#include "config/config.h"

namespace tb::hooks {

// The outcome of one delivery, as the dashboard lists it.
struct Result {
  Timestamp Time;        // when the delivery ended
  std::string Event;     // event name of the delivered entry
  std::string Host;      // host[:port] of the address; empty when it does not parse
  bool OK = false;       // the receiver answered 2xx
  int Status = 0;        // HTTP status of the last attempt; 0 without an answer
  std::string Error;     // cause (cut) of a failure without an answer
  int Attempts = 0;      // requests sent, 1 to 3
};

// Appends the JSON object {"time","event","host","ok","status","error",
// "attempts"}; "status" is left out when 0 and "error" when empty.
void AppendJson(std::string* out, const Result& r);

// "sha256=" followed by the lower-case hex HMAC-SHA256 of body keyed with
// secret: the value of the X-Tarnbay-Signature header.
std::string Sign(std::string_view secret, std::string_view body);

// The address reduced to scheme, host (with port) and path: no user
// information, query or fragment. Empty when it does not parse as an
// absolute URL.
std::string safeURL(std::string_view address);

// The host part of the address, with the port when the address has one
// ("example.com:8443", "[::1]:9000"); empty when it does not parse.
std::string hostOf(std::string_view address);

// The text unchanged when it has at most 100 code points; otherwise its
// first 99 followed by "…". Invalid UTF-8 bytes count as one each.
std::string cut(std::string_view text);

// True when URL, Secret and Disabled are equal and Events are equal in
// number, order and text: a running worker for `running` can serve `next`.
bool sameHook(const config::HookConfig& running, const config::HookConfig& next);

}  // namespace tb::hooks

#endif  // TB_HOOKS_WEBHOOK_H_
