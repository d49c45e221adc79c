/*
 * Builds the account store that password and public-key logins are checked against, and the shared
 * handle that lets running servers switch to a new store. NewStore turns each configured account
 * into a User record. It hashes plain passwords, validates given bcrypt hashes with
 * parseBcryptCost and parses key lines, then makes a stand-by hash at the highest cost it met.
 * Authenticate, AuthenticateKey and Holds only read the finished store. Accounts keeps the current
 * store in a slot shared by every copy of the handle, and Replace and Still use paired fences so
 * that a login and a replacement made at the same time always notice each other.
 */
#include "auth/store.h"

#include <algorithm>
#include <utility>

#include "base/crypto.h"
#include "base/quote.h"
#include "platform/password.h"

namespace tb::auth {

namespace {

// Any constant text: the stand-by hash never grants access.
constexpr std::string_view kDummyPhrase = "tarnbay stand-by password for unknown accounts";
// Floor for the stand-by hash's cost, so the stand-by hash is never cheaper than a freshly hashed
// plain password, which is made at kBcryptDefaultCost.
constexpr int kMinDummyCost = 10;

Error notBcrypt(std::string message) { return Error::New(ErrorKind::kInvalidArgument, "bcrypt: " + message); }

}  // namespace

Result<int> parseBcryptCost(std::string_view hash) {
  // The length is checked before hash[1] and hash[2] are read. The exact length of 60 is enforced
  // only after the version and variant checks, so those get their own messages.
  if (hash.size() < 59) return notBcrypt("hashedSecret too short to be a bcrypted password");
  if (hash[0] != '$') return notBcrypt("bcrypt hashes must start with '$', but hashedSecret started with " + Quote(hash.substr(0, 1)));
  if (hash[1] > '2') return notBcrypt("bcrypt algorithm version " + Quote(hash.substr(1, 1)) + " requested is newer than current version '2'");
  if (hash[1] != '2') return notBcrypt("unknown bcrypt algorithm version " + Quote(hash.substr(1, 1)));
  if (hash[2] != 'a' && hash[2] != 'b' && hash[2] != 'y') return notBcrypt("unsupported bcrypt variant " + Quote(hash.substr(0, 3)));
  if (hash.size() != 60 || hash[3] != '$' || hash[6] != '$') return notBcrypt("malformed bcrypt hash");
  if (hash[4] < '0' || hash[4] > '9' || hash[5] < '0' || hash[5] > '9') return notBcrypt("malformed cost " + Quote(hash.substr(4, 2)));
  const int cost = (hash[4] - '0') * 10 + (hash[5] - '0');
  if (cost < 4 || cost > 31) return notBcrypt("cost " + std::to_string(cost) + " is outside allowed range (4,31)");
  // BcryptCost repeats the shape checks and also checks that the 53 characters after the cost are
  // in the bcrypt alphabet. It gives -1 on any mismatch, so only a fully well-formed hash passes.
  if (BcryptCost(hash) != cost) return notBcrypt("malformed salt or hash");
  return cost;
}

Result<std::shared_ptr<Store>> NewStore(const std::vector<config::UserConfig>& users) {
  auto store = std::make_shared<Store>();
  store->users_.reserve(users.size());
  store->compare_ = [](std::string_view hash, std::string_view password) { return platform::BcryptCompare(hash, password); };
  // Only configured password_hash values can raise this. For example, hashes at cost 12 and 08
  // give a stand-by hash at 12, and no hashes at all give 10.
  int maxCost = kMinDummyCost;
  for (const config::UserConfig& uc : users) {
    User u;
    u.Name = uc.Username;
    u.Home = uc.HomeDir();
    for (const std::string& word : uc.Permissions) {
      if (word == "read") u.Perms.Read = true;
      if (word == "write") u.Perms.Write = true;
      if (word == "delete") u.Perms.Delete = true;
      if (word == "list") u.Perms.List = true;
    }
    if (!uc.PasswordHash.empty()) {
      auto cost = parseBcryptCost(uc.PasswordHash);
      if (!cost.ok()) {
        return cost.error().Rewrite("account " + Quote(uc.Username) +
                                    ": password_hash is not a bcrypt hash: " + cost.error().message());
      }
      u.hash = uc.PasswordHash;
      maxCost = std::max(maxCost, *cost);
    } else if (!uc.Password.empty() || uc.PublicKeys.empty()) {
      auto hash = platform::BcryptHash(uc.Password, kBcryptDefaultCost);
      if (!hash.ok()) return hash.error().Wrap("account " + Quote(uc.Username));
      u.hash = std::move(hash).value();
    }
    for (size_t i = 0; i < uc.PublicKeys.size(); ++i) {
      auto k = config::ParseAuthorizedKey(uc.PublicKeys[i]);
      if (!k.ok()) return k.error().Wrap("account " + Quote(uc.Username) + ": public_keys[" + std::to_string(i) + "]");
      u.Keys.push_back(std::move(k).value());
    }
    // Set once any account has a key and never cleared by a later one.
    store->hasKeys_ = store->hasKeys_ || !u.Keys.empty();
    // The name is copied before u is moved, so the key does not depend on the order in which the
    // two arguments are evaluated.
    std::string name = u.Name;
    // A repeated name replaces the earlier account: the last one in the list wins.
    store->users_.insert_or_assign(std::move(name), std::move(u));
  }
  auto dummy = platform::BcryptHash(kDummyPhrase, maxCost);
  if (!dummy.ok()) return dummy.error();
  store->dummy_ = std::move(dummy).value();
  return store;
}

const User* Store::Authenticate(std::string_view name, std::string_view password) const {
  const auto it = users_.find(std::string(name));
  const User* user = it == users_.end() ? nullptr : &it->second;
  // An account without a password (keys only) is refused like an unknown
  // name.
  if (user != nullptr && user->hash.empty()) user = nullptr;
  // SECURITY: compare in every case, so an unknown name takes as long as a
  // wrong password; a match against the stand-by hash never counts.
  const Error e = compare_(user != nullptr ? std::string_view(user->hash) : std::string_view(dummy_), password);
  // A match against the stand-by hash still returns nullptr because user is null on that path.
  if (user == nullptr || !e.ok()) return nullptr;
  return user;
}

// Tries the account's keys in configured order and returns at the first one `listed` accepts. No
// comparison is made for an unknown name.
const User* Store::AuthenticateKey(std::string_view name,
                                   const std::function<bool(const config::AuthorizedKey&)>& listed) const {
  const auto it = users_.find(std::string(name));
  if (it == users_.end()) return nullptr;
  for (const config::AuthorizedKey& k : it->second.Keys) {
    if (listed(k)) return &it->second;
  }
  return nullptr;
}

bool Store::Holds(const User& u) const {
  const auto it = users_.find(u.Name);
  // Uses the defaulted equality over every field, so an account whose permissions, home, hash or
  // keys changed counts as gone.
  return it != users_.end() && it->second == u;
}

// Each handle built from a store gets its own cell, and copies of the handle share it. A
// default-built handle has no cell.
Accounts::Accounts(std::shared_ptr<const Store> store) : cell_(std::make_shared<cell>()) {
  cell_->store.Store(std::move(store));
}

std::shared_ptr<const Store> Accounts::Current() const { return cell_ ? cell_->store.Load() : nullptr; }

// The replacer looks for sessions of changed accounts after Replace, and a
// login names its session before Still: the fences make sure that one of
// the two sees the other.
void Accounts::Replace(std::shared_ptr<const Store> store) {
  // On a handle without a cell, nothing is stored and only the fence runs.
  if (cell_) cell_->store.Store(std::move(store));
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

bool Accounts::Still(const std::shared_ptr<const Store>& used, const User& u) const {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  const std::shared_ptr<const Store> now = Current();
  // If the store is the same one, the login is still valid at once. Otherwise the new store must
  // hold an identical account. With no current store the answer is false.
  return now == used || (now && now->Holds(u));
}

int Store::DummyCost() const { return BcryptCost(dummy_); }

}  // namespace tb::auth
