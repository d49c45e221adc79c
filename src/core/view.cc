// The configuration as the administration page sees it, and applying the
// page's edited record.
#include "base/quote.h"
#include "core/manager.h"
#include "log/events.h"
#include "platform/password.h"

namespace tb::core {

config::Config Manager::View() {
  std::lock_guard lock(mu_);
  config::Config v = config::Clone(cfg_);
  v.Admin.reset();
  v.DataDir.clear();
  v.Tokens = config::List<config::TokenConfig>();
  v.Security = config::SecurityOrDefault(cfg_);
  v.Log = config::LogOrDefault(cfg_);
  for (auto& h : v.Hooks) {
    h.HasSecret = !h.Secret.empty();
    h.Secret.clear();
  }
  for (auto& u : v.Users) {
    u.Password.clear();
    u.PasswordHash.clear();
  }
  return v;
}

Result<config::Config> merge(const config::Config& saved, const config::Config& edited) {
  config::Config out = config::Clone(edited);
  // What only the file holds cannot be changed from the page.
  out.Admin = saved.Admin;
  out.DataDir = saved.DataDir;
  out.Tokens = saved.Tokens;
  out.Dir = saved.Dir;
  if (!out.Security) out.Security = saved.Security;
  if (!out.Log) out.Log = saved.Log;
  if (out.Hooks.IsNull()) out.Hooks = saved.Hooks;
  if (out.Commands.IsNull()) out.Commands = saved.Commands;

  for (auto& h : out.Hooks) {
    if (h.Secret.empty() && h.HasSecret) {
      for (const auto& s : saved.Hooks) {
        if (s.URL == h.URL) {
          h.Secret = s.Secret;
          break;
        }
      }
    }
    h.HasSecret = false;  // never saved
  }

  for (size_t i = 0; i < out.Users.size(); ++i) {
    config::UserConfig& u = out.Users[i];
    std::string password = std::move(u.Password);
    u.Password.clear();
    // A hash sent by the page is never taken over.
    u.PasswordHash.clear();
    if (password.empty()) {
      const config::UserConfig* old = nullptr;
      for (const auto& s : saved.Users) {
        if (s.Username == u.Username) {
          old = &s;
          break;
        }
      }
      // An account with public keys may have no password.
      if (old == nullptr && !u.PublicKeys.empty()) continue;
      if (old == nullptr) return Error::New("account " + Quote(u.Username) + " is new and needs a password");
      if (!old->PasswordHash.empty()) {
        u.PasswordHash = old->PasswordHash;
        continue;
      }
      if (old->Password.empty()) continue;
      password = old->Password;
    }
    auto hash = platform::BcryptHash(password, 10);
    if (!hash.ok()) return hash.error().Wrap("users[" + std::to_string(i) + "]");
    u.PasswordHash = std::move(hash).value();
  }
  return out;
}

Error Manager::Apply(const config::Config& edited) {
  std::lock_guard lock(mu_);
  auto merged = merge(cfg_, edited);
  if (!merged.ok()) return InvalidConfig(merged.error());
  config::Config next = std::move(merged).value();
  if (Error err = config::Validate(&next); !err.ok()) return InvalidConfig(err);
  if (Error err = config::Save(&next, path_); !err.ok()) return err.Wrap("saving configuration");

  const bool wasRunning = srv_ != nullptr;
  (void)stop();  // every session ends; a stop error changes nothing here
  cfg_ = std::move(next);
  reconfigure();
  log_.Log(log::events::kConfigSaved);
  // A failure to start again is reported by start itself (event, status).
  if (wasRunning) (void)start();
  return Error();
}

}  // namespace tb::core
