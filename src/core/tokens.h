// API tokens: their text form, their stored record and the listed record.
//
// A token is "tbk_" followed by 64 lower-case hex characters (32 random
// bytes); its id is 8 lower-case hex characters (4 more random bytes); the
// configuration keeps only the SHA-256 of the whole text. The manager's
// token operations (CreateToken, RevokeToken, ListTokens, LookupToken,
// TouchToken) are declared with the Manager.
//
// Pure functions; thread-safe.
#ifndef TB_CORE_TOKENS_H_
#define TB_CORE_TOKENS_H_

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/timefmt.h"
#include "config/config.h"

namespace tb::core {

inline constexpr std::string_view kTokenPrefix = "tbk_";
inline constexpr size_t kTokenLength = 68;

// A token as listed; never holds the hash. JSON keys: id, label, scope,
// created, last_used (left out when absent).
struct TokenInfo {
  std::string ID;
  std::string Label;
  std::string Scope;
  Timestamp Created;
  std::optional<Timestamp> LastUsed;
};

// A new token: its text (shown once) and its record to store.
struct NewTokenResult {
  std::string Text;
  config::TokenConfig Record;
};

// The SHA-256 of the token text in lower-case hex.
std::string HashToken(std::string_view token);
// A new token with the label (white space at both ends removed) and the
// scope ("read" or "full", exactly), created at now cut to whole seconds in
// UTC. Refusals wrap ErrInvalidConfig; a failing random source gives its
// error. Saves nothing.
Result<NewTokenResult> NewToken(std::string_view label, std::string_view scope, SysTime now);
Result<NewTokenResult> NewToken(std::string_view label, std::string_view scope);
TokenInfo infoOf(const config::TokenConfig& t);

}  // namespace tb::core

#endif  // TB_CORE_TOKENS_H_
