// The configuration as the administration page sees it, and applying the
// page's edited record.
#include <algorithm>

#include "base/quote.h"
#include "core/manager.h"
#include "core/plan.h"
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

Result<config::Config> merge(const config::Config& saved, const config::Config& edited, bool hash) {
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
    if (!hash) {
      u.Password = std::move(password);
      continue;
    }
    auto hashed = platform::BcryptHash(password, 10);
    if (!hashed.ok()) return hashed.error().Wrap("users[" + std::to_string(i) + "]");
    u.PasswordHash = std::move(hashed).value();
  }
  return out;
}

Error Manager::Apply(const config::Config& edited, Applied* applied) {
  std::lock_guard lock(mu_);
  auto merged = merge(cfg_, edited);
  if (!merged.ok()) return InvalidConfig(merged.error());
  config::Config next = std::move(merged).value();
  if (Error err = config::Validate(&next); !err.ok()) return InvalidConfig(err);
  if (Error err = config::Save(&next, path_); !err.ok()) return err.Wrap("saving configuration");

  const config::Config before = std::move(run_);
  cfg_ = std::move(next);
  // The guard (with its bans), the webhooks, the commands and the log
  // files take the new settings in place.
  reconfigure();
  log_.Log(log::events::kConfigSaved);
  Applied done;
  if (srv_) done = update(before);
  if (applied != nullptr) *applied = std::move(done);
  return Error();
}

Applied Manager::update(const config::Config& before) {
  reapWatchers();
  Applied a;
  // A set with a failed server restarts as a whole, which is how a save
  // brings such a server back.
  const bool failed = !lastErr_.empty();
  const Plan p = plan(before, run_);
  server::Server::Changes ch;
  Error err = failed ? Error::New("a server failed") : srv_->Reconfigure(run_, p.From, &ch);
  retire(srv_->TakeRetired());
  a.Closed = std::move(ch.Closed);
  if (!err.ok()) {
    // As before a save could change servers in place: all of them stop, and
    // starting them again reports its own failure (event, status).
    for (auto& s : srv_->SessionList()) a.Closed.push_back(std::move(s));
    (void)stop();
    (void)start();
    for (size_t j = 0; j < run_.Servers.size(); ++j) {
      if (srv_ && !run_.Servers[j].Disabled) a.Restarted.push_back(serverName(run_, j));
    }
    for (size_t i = 0; i < before.Servers.size(); ++i) {
      const bool again = srv_ && i < run_.Servers.size() && !run_.Servers[i].Disabled;
      if (!before.Servers[i].Disabled && !again) a.Stopped.push_back(serverName(before, i));
    }
    return a;
  }
  for (size_t j : ch.Started) a.Restarted.push_back(serverName(run_, j));
  for (size_t i : ch.Stopped) {
    if (std::find(ch.Started.begin(), ch.Started.end(), i) == ch.Started.end()) {
      a.Stopped.push_back(serverName(before, i));
    }
  }
  // The accounts' store was replaced first, so a login that checked the
  // old one either shows here or is refused by its server.
  if (!p.Accounts.empty()) {
    for (auto& s : srv_->SessionList()) {
      if (p.Accounts.count(s.User) == 0) continue;
      if (srv_->Disconnect(s.ID)) a.Closed.push_back(std::move(s));
    }
  }
  return a;
}

void Manager::retire(std::vector<std::shared_ptr<server::listener>> old) {
  if (old.empty()) return;
  auto done = std::make_shared<std::atomic<bool>>(false);
  retired_.push_back(watcher{std::thread([old = std::move(old), done]() mutable {
                               old.clear();
                               done->store(true);
                             }),
                             done});
}

Result<Applied> Manager::Preview(const config::Config& edited) {
  std::lock_guard lock(mu_);
  auto merged = merge(cfg_, edited, /*hash=*/false);
  if (!merged.ok()) return InvalidConfig(merged.error());
  config::Config next = std::move(merged).value();
  if (Error err = config::Validate(&next); !err.ok()) return InvalidConfig(err);
  Applied a;
  if (!srv_) return a;
  const config::Config after = effective(next);
  const std::vector<session::Info> sessions = srv_->SessionList();
  if (!lastErr_.empty()) {
    // Everything restarts (see update).
    for (size_t j = 0; j < after.Servers.size(); ++j) {
      if (!after.Servers[j].Disabled) a.Restarted.push_back(serverName(after, j));
    }
    for (size_t i = 0; i < run_.Servers.size(); ++i) {
      if (!run_.Servers[i].Disabled && (i >= after.Servers.size() || after.Servers[i].Disabled)) {
        a.Stopped.push_back(serverName(run_, i));
      }
    }
    a.Closed = sessions;
    return a;
  }
  const Plan p = plan(run_, after);
  std::vector<bool> kept(run_.Servers.size(), false);
  std::vector<bool> started(std::max(run_.Servers.size(), after.Servers.size()), false);
  for (size_t j = 0; j < after.Servers.size(); ++j) {
    if (p.From[j] >= 0) {
      kept[p.From[j]] = true;
    } else if (!after.Servers[j].Disabled) {
      started[j] = true;
      a.Restarted.push_back(serverName(after, j));
    }
  }
  for (size_t i = 0; i < run_.Servers.size(); ++i) {
    if (!run_.Servers[i].Disabled && !kept[i] && !started[i]) a.Stopped.push_back(serverName(run_, i));
  }
  for (const auto& s : sessions) {
    const size_t i = static_cast<size_t>(s.Server);
    if (i >= kept.size() || !kept[i] || p.Accounts.count(s.User) > 0) a.Closed.push_back(s);
  }
  return a;
}

}  // namespace tb::core
