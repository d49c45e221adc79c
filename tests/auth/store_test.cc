// The account store: building it from the configuration and checking
// passwords.
#include "auth/store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "platform/password.h"

namespace tb::auth {
namespace {

// Builds an account with a plain password. An empty home is passed through as empty, and the alice
// case below shows the store then uses the account name as the home.
config::UserConfig Account(std::string name, std::string password, std::vector<std::string> perms = {},
                           std::string home = "") {
  config::UserConfig u;
  u.Username = std::move(name);
  u.Password = std::move(password);
  u.Home = std::move(home);
  u.Permissions = config::List<std::string>(std::move(perms));
  return u;
}

// Builds an account that carries only a ready bcrypt hash, so NewStore has to validate the hash
// format rather than hash a password.
config::UserConfig Hashed(std::string name, std::string hash) {
  config::UserConfig u;
  u.Username = std::move(name);
  u.PasswordHash = std::move(hash);
  return u;
}

// Names and passwords must match byte for byte. A change of case or a trailing space in either
// fails, and an empty name with an empty password is refused.
TEST(Store, AuthenticatesExactNamesAndPasswords) {
  auto store = NewStore({Account("alice", "s3cret pass", {"read", "list"}), Account("Bob", "pw", {}, ".")});
  ASSERT_TRUE(store.ok()) << store.error().message();
  struct Case {
    const char* name;
    const char* password;
    bool ok;
  };
  const Case cases[] = {
      {"alice", "s3cret pass", true}, {"alice", "S3cret pass", false}, {"alice", "s3cret pass ", false},
      {"alice", "", false},           {"Alice", "s3cret pass", false}, {"", "", false},
      {"Bob", "pw", true},            {"bob", "pw", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "/" + c.password);
    const User* u = (*store)->Authenticate(c.name, c.password);
    EXPECT_EQ(u != nullptr, c.ok);
    if (u != nullptr) {
      EXPECT_EQ(u->Name, c.name);
    }
  }
  const User* alice = (*store)->Authenticate("alice", "s3cret pass");
  ASSERT_NE(alice, nullptr);
  // alice was given no home, so the store takes her name as the home. Bob's "." is kept as given.
  EXPECT_EQ(alice->Home, "alice");
  // Only the listed permission names are turned on: "read" and "list" set Read and List. Bob's
  // empty list gives all-false Perms.
  EXPECT_EQ(alice->Perms, (vfs::Perms{.Read = true, .Write = false, .Delete = false, .List = true}));
  // The plain password was hashed at bcrypt cost 10, which the "$2a$10$" prefix carries.
  EXPECT_EQ(alice->hash.substr(0, 7), "$2a$10$");
  const User* bob = (*store)->Authenticate("Bob", "pw");
  ASSERT_NE(bob, nullptr);
  EXPECT_EQ(bob->Home, ".");
  EXPECT_EQ(bob->Perms, vfs::Perms{});
}

// An unknown name still runs one comparison. It is made against a stand-by hash shared by every
// unknown name, so a miss goes through the same compare step as a real check.
TEST(Store, UnknownNamesCostOneComparisonAgainstTheStandBy) {
  auto store = NewStore({Account("alice", "pw")});
  ASSERT_TRUE(store.ok());
  std::vector<std::string> seen;
  // Even a comparison that always matches never lets an unknown name in.
  (*store)->TEST_SetCompare([&](std::string_view hash, std::string_view) {
    seen.emplace_back(hash);
    return Error();
  });
  EXPECT_EQ((*store)->Authenticate("mallory", "pw"), nullptr);
  EXPECT_EQ((*store)->Authenticate("", ""), nullptr);
  ASSERT_EQ(seen.size(), 2u);
  // Both unknown names were compared against the same stand-by hash, and its cost is 10 here.
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(BcryptCost(seen[0]), 10);
  // A known name is compared against its own hash, so the third recorded hash differs from the
  // stand-by one.
  EXPECT_NE((*store)->Authenticate("alice", "anything"), nullptr);
  EXPECT_NE(seen[2], seen[0]);
}

// In these cases the stand-by cost is the highest cost among the account hashes, or 10 when that
// is lower or there are no accounts: costs {4,12} give 12, {4} gives 10, {} gives 10.
TEST(Store, StandByCostFollowsTheMostExpensiveAccount) {
  auto h12 = platform::BcryptHash("pw12", 12);
  auto h4 = platform::BcryptHash("pw4", 4);
  ASSERT_TRUE(h12.ok() && h4.ok());
  auto high = NewStore({Hashed("a", *h4), Hashed("b", *h12)});
  ASSERT_TRUE(high.ok()) << high.error().message();
  EXPECT_EQ((*high)->DummyCost(), 12);
  EXPECT_NE((*high)->Authenticate("b", "pw12"), nullptr);
  EXPECT_NE((*high)->Authenticate("a", "pw4"), nullptr);
  auto low = NewStore({Hashed("a", *h4)});
  ASSERT_TRUE(low.ok());
  EXPECT_EQ((*low)->DummyCost(), 10);
  auto none = NewStore({});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ((*none)->DummyCost(), 10);
  EXPECT_EQ((*none)->Authenticate("", ""), nullptr);
}

TEST(Store, AcceptsEveryBcryptVariant) {
  auto h = platform::BcryptHash("variant", 4);
  ASSERT_TRUE(h.ok());
  // hash[2] is the minor version letter after "$2". NewStore must accept 2a, 2b and 2y alike and
  // still check the password.
  for (char minor : {'a', 'b', 'y'}) {
    std::string hash = *h;
    hash[2] = minor;
    SCOPED_TRACE(hash);
    auto store = NewStore({Hashed("u", hash)});
    ASSERT_TRUE(store.ok()) << store.error().message();
    EXPECT_NE((*store)->Authenticate("u", "variant"), nullptr);
    EXPECT_EQ((*store)->Authenticate("u", "Variant"), nullptr);
  }
}

TEST(Store, RefusesWhatIsNotABcryptHash) {
  auto h = platform::BcryptHash("x", 4);
  ASSERT_TRUE(h.ok());
  const std::string good = *h;
  // Returns the good hash with part written over the same number of characters, starting at
  // position at.
  auto with = [&](size_t at, std::string part) {
    std::string s = good;
    s.replace(at, part.size(), part);
    return s;
  };
  // Each case breaks one thing: too short, not a hash, wrong lead character, wrong major version,
  // unknown minor version, costs 03 and 32 outside bcrypt's 4 to 31, a non-digit cost, a character
  // outside the bcrypt alphabet, and lengths one under and one over.
  const std::string cases[] = {
      "x",
      "plain text password that is long enough to pass the length check ......",
      with(0, "#"),
      with(1, "3"),
      with(2, "x"),
      with(4, "03"),
      with(4, "32"),
      with(4, "1x"),
      with(30, "!"),
      good.substr(0, 58),
      good + "x",
  };
  for (const std::string& hash : cases) {
    SCOPED_TRACE(hash);
    auto store = NewStore({Hashed("bob", hash)});
    ASSERT_FALSE(store.ok());
    const std::string prefix = "account \"bob\": password_hash is not a bcrypt hash: ";
    EXPECT_EQ(store.error().message().substr(0, prefix.size()), prefix) << store.error().message();
    // The fixed prefix must be followed by the reason the hash was rejected.
    EXPECT_GT(store.error().message().size(), prefix.size());
  }
}

// bcrypt takes at most 72 bytes of password, so 72 bytes are accepted and 73 make NewStore fail
// with the account named in the error.
TEST(Store, PlainPasswordsUpTo72Bytes) {
  EXPECT_TRUE(NewStore({Account("ok", std::string(72, 'p'))}).ok());
  auto tooLong = NewStore({Account("long", std::string(73, 'p'))});
  ASSERT_FALSE(tooLong.ok());
  EXPECT_EQ(tooLong.error().message(), "account \"long\": bcrypt: password length exceeds 72 bytes");
}

TEST(Store, LaterAccountOfTheSameNameWins) {
  // With two entries for one name, only the later one stays. The size is 1, the first password
  // fails, and the permissions are those of the second entry.
  auto store = NewStore({Account("dup", "one", {"read"}), Account("dup", "two", {"write"})});
  ASSERT_TRUE(store.ok());
  EXPECT_EQ((*store)->size(), 1u);
  EXPECT_EQ((*store)->Authenticate("dup", "one"), nullptr);
  const User* u = (*store)->Authenticate("dup", "two");
  ASSERT_NE(u, nullptr);
  EXPECT_TRUE(u->Perms.Write);
  EXPECT_FALSE(u->Perms.Read);
}

// An account with keys and no password logs in only with a key; the
// password check still costs a full comparison and never matches.
TEST(Store, AccountsWithPublicKeys) {
  const std::string ed = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIEcV4ijYLxF28GndVqnmtBiHUQFTy8zXWZUtOYEL58K5 me";
  config::UserConfig keysOnly;
  keysOnly.Username = "k";
  keysOnly.PublicKeys = std::vector<std::string>{ed};
  config::UserConfig both = Account("b", "pw");
  both.PublicKeys = std::vector<std::string>{ed};
  auto store = NewStore({keysOnly, both, Account("p", "pw")});
  ASSERT_TRUE(store.ok()) << store.error().message();
  EXPECT_TRUE((*store)->HasKeys());
  std::atomic<int> compared{0};
  (*store)->TEST_SetCompare([&](std::string_view h, std::string_view pw) {
    ++compared;
    return platform::BcryptCompare(h, pw);
  });
  // A keys-only account has no hash of its own, yet a password attempt still costs exactly one
  // comparison and returns null.
  EXPECT_EQ((*store)->Authenticate("k", ""), nullptr);
  EXPECT_EQ(compared.load(), 1);
  ASSERT_NE((*store)->Authenticate("b", "pw"), nullptr);

  // AuthenticateKey hands the account's parsed keys to the predicate. same matches on the key
  // comment; none rejects every key.
  const auto same = [](const config::AuthorizedKey& k) { return k.comment == "me"; };
  const auto none = [](const config::AuthorizedKey&) { return false; };
  for (const char* name : {"k", "b"}) {
    const User* u = (*store)->AuthenticateKey(name, same);
    ASSERT_NE(u, nullptr) << name;
    EXPECT_EQ(u->Name, name);
    EXPECT_EQ((*store)->AuthenticateKey(name, none), nullptr) << name;
  }
  // p has no keys and nobody does not exist, so neither can log in with a key.
  EXPECT_EQ((*store)->AuthenticateKey("p", same), nullptr);
  EXPECT_EQ((*store)->AuthenticateKey("nobody", same), nullptr);

  auto plain = NewStore({Account("p", "pw")});
  ASSERT_TRUE(plain.ok());
  // HasKeys is false when no account has public keys.
  EXPECT_FALSE((*plain)->HasKeys());
}

}  // namespace
}  // namespace tb::auth
