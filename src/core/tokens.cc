// Token text, id, hash and record.
#include "core/tokens.h"

#include "base/crypto.h"
#include "config/text.h"
#include "core/errors.h"
#include "platform/random.h"

namespace tb::core {

std::string HashToken(std::string_view token) { return Sha256Hex(token); }

Result<NewTokenResult> NewToken(std::string_view label, std::string_view scope, SysTime now) {
  // The label is trimmed before validation, so "  ci " is both checked and stored as "ci".
  std::string_view trimmed = config::internal::TrimSpace(label);
  if (std::string problem = config::ValidTokenLabel(trimmed); !problem.empty()) return InvalidConfig(problem);
  if (scope != "read" && scope != "full") return InvalidConfig("scope must be \"read\" or \"full\"");

  // The header gives 64 hex characters here. With the 4-character prefix, that is kTokenLength,
  // 68.
  auto secret = platform::RandomHex(32);
  if (!secret.ok()) return secret.error();
  auto id = platform::RandomHex(4);
  if (!id.ok()) return id.error();

  NewTokenResult r;
  r.Text = std::string(kTokenPrefix) + *secret;
  r.Record.ID = *id;
  r.Record.Label = std::string(trimmed);
  // The hash covers the prefix too, so a lookup must hash the whole text as presented.
  r.Record.Hash = HashToken(r.Text);
  r.Record.Scope = std::string(scope);
  // Created is floored to whole seconds, with its second field set to 0.
  r.Record.Created = Timestamp{std::chrono::floor<std::chrono::seconds>(now), 0};
  return r;
}

Result<NewTokenResult> NewToken(std::string_view label, std::string_view scope) {
  return NewToken(label, scope, Now());
}

TokenInfo infoOf(const config::TokenConfig& t) {
  return TokenInfo{t.ID, t.Label, t.Scope, t.Created, t.LastUsed};
}

}  // namespace tb::core
