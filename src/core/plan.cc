#include "core/plan.h"

#include <algorithm>
#include <map>

#include "config/pubkey.h"
#include "platform/password.h"

namespace tb::core {

namespace {

// A server's or an account's entry as the file writes it: every setting
// counts, those added later too.
std::string entryText(const config::ServerConfig& s) {
  config::Config c;
  c.Servers.push_back(s);
  return config::Encode(c);
}

std::string entryText(config::UserConfig u) {
  u.Password.clear();
  u.PasswordHash.clear();
  // The forms of one home and one permission set are the same account.
  u.Home = u.HomeDir();
  std::vector<std::string> perms(u.Permissions.begin(), u.Permissions.end());
  std::sort(perms.begin(), perms.end());
  perms.erase(std::unique(perms.begin(), perms.end()), perms.end());
  u.Permissions = config::List<std::string>(std::move(perms));
  // A key is its type and its bytes: a new comment or spacing around it
  // is the same key.
  std::vector<std::string> keys;
  for (const std::string& line : u.PublicKeys) {
    auto k = config::ParseAuthorizedKey(line);
    keys.push_back(k.ok() ? k->type + " " + k->base64 : line);
  }
  u.PublicKeys = config::List<std::string>(std::move(keys));
  config::Config c;
  c.Users.push_back(std::move(u));
  return config::Encode(c);
}

bool samePassword(const config::UserConfig& a, const config::UserConfig& b) {
  if (a.PasswordHash == b.PasswordHash && a.Password == b.Password) return true;
  if (a.PasswordHash.empty() && !a.Password.empty() && b.Password.empty() && !b.PasswordHash.empty()) {
    return platform::BcryptCompare(b.PasswordHash, a.Password).ok();
  }
  return false;
}

// The accounts by name; a later entry of the same name wins, as in the
// account store.
std::map<std::string, const config::UserConfig*> byName(const config::Config& c) {
  std::map<std::string, const config::UserConfig*> m;
  for (const auto& u : c.Users) m[u.Username] = &u;
  return m;
}

}  // namespace

Plan plan(const config::Config& before, const config::Config& after) {
  Plan p;
  p.From.assign(after.Servers.size(), -1);
  if (before.Root == after.Root) {
    std::vector<std::string> old(before.Servers.size());
    std::vector<bool> taken(before.Servers.size(), false);
    for (size_t i = 0; i < before.Servers.size(); ++i) {
      if (!before.Servers[i].Disabled) old[i] = entryText(before.Servers[i]);
    }
    auto take = [&](size_t j, size_t i, const std::string& text) {
      if (i >= old.size() || taken[i] || old[i].empty() || old[i] != text) return false;
      taken[i] = true;
      p.From[j] = static_cast<int>(i);
      return true;
    };
    // The same place first, so that two equal entries keep theirs.
    for (size_t j = 0; j < after.Servers.size(); ++j) {
      if (!after.Servers[j].Disabled) (void)take(j, j, entryText(after.Servers[j]));
    }
    for (size_t j = 0; j < after.Servers.size(); ++j) {
      if (after.Servers[j].Disabled || p.From[j] >= 0) continue;
      const std::string text = entryText(after.Servers[j]);
      for (size_t i = 0; i < old.size() && !take(j, i, text); ++i) {
      }
    }
  }
  const auto now = byName(after);
  for (const auto& [name, u] : byName(before)) {
    auto it = now.find(name);
    if (it == now.end() || entryText(*u) != entryText(*it->second) || !samePassword(*u, *it->second)) {
      p.Accounts.insert(name);
    }
  }
  return p;
}

std::string serverName(const config::Config& cfg, size_t i) {
  std::string proto = i < cfg.Servers.size() ? cfg.Servers[i].Protocol : "";
  for (char& c : proto) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  return (proto.empty() ? std::string("Server") : proto) + " #" + std::to_string(i + 1);
}

}  // namespace tb::core
