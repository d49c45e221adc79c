// The manager's API token operations.
#include "base/crypto.h"
#include "core/manager.h"
#include "log/events.h"

namespace tb::core {

std::vector<TokenInfo> Manager::ListTokens() {
  std::lock_guard lock(mu_);
  std::vector<TokenInfo> out;
  for (const auto& t : cfg_.Tokens) out.push_back(infoOf(t));
  return out;
}

Result<std::pair<std::string, TokenInfo>> Manager::CreateToken(std::string_view label, std::string_view scope) {
  // The token is made before mu_ is taken, so random generation and the label and scope checks run
  // without the lock. A refused label or scope returns before anything is cloned.
  auto tok = NewToken(label, scope, now());
  if (!tok.ok()) return tok.error();

  std::lock_guard lock(mu_);
  // Changes go to a clone. cfg_ is replaced only after Validate and Save both succeed, so a
  // failure leaves the in-memory configuration unchanged.
  config::Config next = config::Clone(cfg_);
  next.Tokens.push_back(tok->Record);
  next.Tokens.null = false;
  if (Error err = config::Validate(&next); !err.ok()) return InvalidConfig(err);
  if (Error err = config::Save(&next, path_); !err.ok()) return err.Wrap("saving configuration");
  cfg_ = std::move(next);
  evaluate();
  log_.Log(log::events::kApiTokenCreated, {log::Str("token", tok->Record.Label), log::Str("id", tok->Record.ID),
                                  log::Str("scope", tok->Record.Scope)});
  // The plain text is returned only here, since the stored record keeps just its hash; it cannot
  // be recovered later.
  return std::make_pair(std::move(tok->Text), infoOf(tok->Record));
}

Result<bool> Manager::RevokeToken(std::string_view id) {
  std::lock_guard lock(mu_);
  config::Config next = config::Clone(cfg_);
  config::TokenConfig removed;
  bool found = false;
  // Only the first entry with the id is removed. When none matches, false is returned and nothing
  // is saved or logged.
  for (auto it = next.Tokens.begin(); it != next.Tokens.end(); ++it) {
    if (it->ID == id) {
      removed = *it;
      next.Tokens.erase(it);
      found = true;
      break;
    }
  }
  if (!found) return false;
  if (Error err = config::Save(&next, path_); !err.ok()) return err.Wrap("saving configuration");
  cfg_ = std::move(next);
  evaluate();
  log_.Log(log::events::kApiTokenRevoked, {log::Str("token", removed.Label), log::Str("id", removed.ID)});
  return true;
}

std::optional<TokenInfo> Manager::LookupToken(std::string_view token) {
  const std::string hash = HashToken(token);
  std::lock_guard lock(mu_);
  std::optional<TokenInfo> match;
  // Every stored hash is compared in full and the scan never stops early,
  // so the time taken tells nothing about where, or whether, one matched.
  for (const auto& t : cfg_.Tokens) {
    // If two records held the same hash, the later one wins, because match is overwritten.
    if (ConstantTimeEqual(hash, t.Hash)) match = infoOf(t);
  }
  return match;
}

void Manager::TouchToken(std::string_view id) {
  std::lock_guard lock(mu_);
  // Times are cut to whole seconds. For example, a last use at 10:00:30 and now at 10:01:10 differ
  // by 40 s, so the check below returns without writing.
  const SysTime t = std::chrono::floor<std::chrono::seconds>(now());
  for (auto& tok : cfg_.Tokens) {
    if (tok.ID != id) continue;
    // This limits saves caused by use to at most one per token per 60 seconds.
    if (tok.LastUsed && t - tok.LastUsed->time < std::chrono::seconds(60)) return;
    tok.LastUsed = Timestamp{t, 0};
    // Keeps run_'s token list equal to cfg_'s after the update.
    run_.Tokens = cfg_.Tokens;
    // A failed write keeps the time in memory; the next save carries it.
    if (Error err = config::Save(&cfg_, path_); !err.ok()) {
      log_.Log(log::events::kApiTokenSaveFailed, {log::Str("error", err.message())});
    }
    return;
  }
}

}  // namespace tb::core
