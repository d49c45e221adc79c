// Store: the file accounts the FTP, FTPS and SFTP front ends check
// passwords against, built from the configuration's accounts at each start
// of the server set.
//
// Every account has its name (exact, case-sensitive), its home folder
// relative to the shared root, its permission set, a bcrypt hash of its
// password (none for an account that logs in only with public keys) and
// the public keys it may log in with over SFTP. A password login with an
// unknown name costs as much as one with a known name: it is checked
// against a stand-by hash made at the highest cost among the accounts
// (never below 10).
//
// Immutable after NewStore returns: Authenticate may run from any number of
// threads at once without locking; the User records live as long as the
// store. The servers of one start share the store through Accounts, which a
// saved configuration points at a new store without stopping them.
#ifndef TB_AUTH_STORE_H_
#define TB_AUTH_STORE_H_

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/shared_slot.h"
#include "config/config.h"
#include "config/pubkey.h"
#include "vfs/perms.h"

namespace tb::auth {

struct User {
  std::string Name;
  std::string Home;  // relative to the root, forward slashes, "." for the root
  vfs::Perms Perms;
  std::string hash;  // bcrypt text form; empty: no password login
  std::vector<config::AuthorizedKey> Keys;

  // Every field counts: one that differs makes another account.
  friend bool operator==(const User&, const User&) = default;
};

class Store {
 public:
  // Compares a bcrypt hash with a password: ok on a match.
  using CompareFn = std::function<Error(std::string_view hash, std::string_view password)>;

  // The account for name and password exactly as the client sent them, or
  // nullptr. Always costs one full comparison, for unknown names too; never
  // fails otherwise and logs nothing. The pointer lives as long as the
  // store.
  const User* Authenticate(std::string_view name, std::string_view password) const;

  // Whether this store has exactly this account (same name, home,
  // permissions and credentials).
  bool Holds(const User& u) const;

  // The account name if it lists a key for which `listed` says yes, or
  // nullptr (also for an unknown name). Logs nothing.
  const User* AuthenticateKey(std::string_view name,
                              const std::function<bool(const config::AuthorizedKey&)>& listed) const;
  // Whether any account has a public key.
  bool HasKeys() const { return hasKeys_; }

  size_t size() const { return users_.size(); }
  // The cost of the stand-by hash.
  int DummyCost() const;

  // Tests only: replace the comparison (to count or observe calls).
  void TEST_SetCompare(CompareFn compare) { compare_ = std::move(compare); }

 private:
  friend Result<std::shared_ptr<Store>> NewStore(const std::vector<config::UserConfig>& users);

  std::unordered_map<std::string, User> users_;
  std::string dummy_;
  CompareFn compare_;
  bool hasKeys_ = false;
};

// Accounts: the store the servers check logins against, replaced in place
// when a saved configuration changes the accounts. A login takes the
// current store once (Current) and keeps that pointer for as long as it
// uses the User it found, then asks Still whether the account it logged in
// with survived a replacement made meanwhile.
//
// A copyable handle: copies share one current store. Thread-safety: every
// operation may be called from any thread.
class Accounts {
 public:
  Accounts() = default;
  // A handle on this store (implicit, so that a store can stand for a
  // fixed set of accounts).
  Accounts(std::shared_ptr<const Store> store);  // NOLINT
  Accounts(std::shared_ptr<Store> store) : Accounts(std::shared_ptr<const Store>(std::move(store))) {}  // NOLINT

  // The current store; null for a handle made empty.
  std::shared_ptr<const Store> Current() const;
  // Points every copy of the handle at a new store. Logins in progress
  // finish against the store they took.
  void Replace(std::shared_ptr<const Store> store);
  // True when u, found in `used`, is still an account of the current store.
  bool Still(const std::shared_ptr<const Store>& used, const User& u) const;
  explicit operator bool() const { return cell_ != nullptr; }

 private:
  struct cell {
    SharedSlot<const Store> store;
  };
  std::shared_ptr<cell> cell_;
};

// Builds the store from validated accounts, in order. Fails with
// "account %q: password_hash is not a bcrypt hash: %w" for an unusable
// hash, "account %q: %w" when a plain password cannot be hashed (longer
// than 72 bytes), "account %q: public_keys[%d]: %w" for a key line that
// does not read, or the hashing error itself for the stand-by hash.
Result<std::shared_ptr<Store>> NewStore(const std::vector<config::UserConfig>& users);

// The cost of a bcrypt hash in the standard text form, or the reason it is
// not one (kInvalidArgument).
Result<int> parseBcryptCost(std::string_view hash);

}  // namespace tb::auth

#endif  // TB_AUTH_STORE_H_
