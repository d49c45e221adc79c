// Tests of API tokens: the token form, creating, listing, revoking,
// looking up and the once-a-minute record of use.
#include "core/tokens.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "core/fixture.h"
#include "core/json.h"

namespace tb::core {
namespace {

using testing::ManagerTest;
using testing::readFile;

// Each case either expects the exact refusal text in want or, with want empty, the label as stored
// after trimming. Each "é" is two bytes in UTF-8, so label64 is 128 bytes and is still accepted:
// the 64 limit counts characters, and one more ASCII letter tips it over.
TEST(NewTokenTest, LabelAndScopeRules) {
  std::string label64;
  for (int i = 0; i < 64; ++i) label64 += "é";
  struct Case {
    std::string name;
    std::string label;
    std::string scope;
    std::string want;  // empty: accepted
    std::string stored;
  };
  // Blanks, the tab included, are trimmed before the empty check, so a label of only spaces is
  // refused as missing. Both 0x01 and DEL count as control characters. Scope has no default and no
  // case folding.
  std::vector<Case> cases = {
      {"64 characters beyond ASCII", label64, "read", "", label64},
      {"65 characters", label64 + "x", "read", "invalid configuration: the label must be at most 64 characters", ""},
      {"blanks trimmed", "  backup script \t", "full", "", "backup script"},
      {"blanks only", "   ", "full", "invalid configuration: give the token a label", ""},
      {"control character", "a\x01b", "full", "invalid configuration: the label must not contain control characters",
       ""},
      {"delete character", "a\x7f", "full", "invalid configuration: the label must not contain control characters", ""},
      {"scope is case-sensitive", "x", "Read", "invalid configuration: scope must be \"read\" or \"full\"", ""},
      {"no default scope", "x", "", "invalid configuration: scope must be \"read\" or \"full\"", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto t = NewToken(tc.label, tc.scope);
    if (!tc.want.empty()) {
      ASSERT_FALSE(t.ok());
      EXPECT_EQ(t.error().message(), tc.want);
      // Every refusal here must also be an invalid-configuration error, not just carry matching
      // text.
      EXPECT_TRUE(IsInvalidConfig(t.error()));
      continue;
    }
    ASSERT_TRUE(t.ok()) << t.error().message();
    EXPECT_EQ(t->Record.Label, tc.stored);
  }
}

// NewToken takes the clock as an argument, so the creation time is fixed here. The 750 ms are
// dropped and Created holds whole seconds, which is why FormatRfc3339 prints no fraction.
TEST(NewTokenTest, TextIdAndHash) {
  const SysTime now = SysTime(std::chrono::seconds(1'700'000'000) + std::chrono::milliseconds(750));
  auto t = NewToken("ci", "read", now);
  ASSERT_TRUE(t.ok());
  // 68 characters: the four-character tbk_ prefix plus 64 hex digits.
  EXPECT_EQ(t->Text.size(), 68u);
  EXPECT_TRUE(std::regex_match(t->Text, std::regex("tbk_[0-9a-f]{64}"))) << t->Text;
  EXPECT_TRUE(std::regex_match(t->Record.ID, std::regex("[0-9a-f]{8}"))) << t->Record.ID;
  // The hash covers the whole text, prefix included, and it is what the record keeps in place of
  // the text.
  EXPECT_EQ(t->Record.Hash, Sha256Hex(t->Text));
  EXPECT_TRUE(std::regex_match(t->Record.Hash, std::regex("[0-9a-f]{64}"))) << t->Record.Hash;
  EXPECT_EQ(t->Record.Created.time, SysTime(std::chrono::seconds(1'700'000'000)));
  EXPECT_EQ(FormatRfc3339(t->Record.Created), "2023-11-14T22:13:20Z");
  EXPECT_FALSE(t->Record.LastUsed.has_value());
  // A second token made at the same instant still differs, so the secret part does not come from
  // the time.
  auto other = NewToken("ci", "read", now);
  EXPECT_NE(other->Text, t->Text);
}

class TokenManagerTest : public ManagerTest {
 protected:
  // Builds the manager with a clock that reads now_ on every call, so a test moves time by
  // assigning now_ after make.
  void makeWithClock() {
    Options o;
    o.now = [this] { return now_; };
    make("", std::move(o));
  }
  SysTime now_ = SysTime(std::chrono::seconds(1'800'000'000));
};

TEST_F(TokenManagerTest, CreateLookupRevoke) {
  makeWithClock();
  EXPECT_TRUE(m_->ListTokens().empty());
  // With no tokens, the list encodes as an empty JSON array rather than null.
  EXPECT_EQ(DumpJson(ToJson(m_->ListTokens())), "[]");

  auto a = m_->CreateToken(" first ", "read");
  ASSERT_TRUE(a.ok()) << a.error().message();
  auto b = m_->CreateToken("second", "full");
  ASSERT_TRUE(b.ok()) << b.error().message();
  EXPECT_EQ(a->second.Label, "first");
  // The created event carries label, id and scope in that order, and the token text is not among
  // them.
  const log::Record* r = capture_->Find("api_token_created");
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(r->attrs.size(), 3u);
  EXPECT_EQ(r->attrs[0].key, "token");
  EXPECT_EQ(r->attrs[0].value.str(), "first");
  EXPECT_EQ(r->attrs[1].value.str(), a->second.ID);
  EXPECT_EQ(r->attrs[2].value.str(), "read");

  // The file holds the hashes, never the text.
  std::string file = readFile(path_);
  // Reading the raw file checks that the stored form is the hash and that the token text appears
  // nowhere.
  EXPECT_THAT(file, ::testing::HasSubstr(HashToken(a->first)));
  EXPECT_THAT(file, ::testing::Not(::testing::HasSubstr(a->first)));
  auto loaded = config::Load(path_);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->Tokens.size(), 2u);

  auto found = m_->LookupToken(b->first);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->ID, b->second.ID);
  EXPECT_EQ(found->Scope, "full");
  // A well-formed token that matches no hash misses, and so does an empty string.
  EXPECT_FALSE(m_->LookupToken("tbk_" + std::string(64, '0')).has_value());
  EXPECT_FALSE(m_->LookupToken("").has_value());

  // Revoking one keeps the other as it was, last use included.
  now_ += std::chrono::minutes(5);
  // b is touched five minutes on, so its LastUsed is set before a is revoked; the test can then
  // check that the revoke rewrites b unchanged.
  m_->TouchToken(b->second.ID);
  // ListTokens keeps creation order, so index 1 is b.
  auto before = m_->ListTokens()[1];
  ASSERT_TRUE(before.LastUsed.has_value());
  auto gone = m_->RevokeToken(a->second.ID);
  ASSERT_TRUE(gone.ok());
  // Revoking returns true when a token was actually removed.
  EXPECT_TRUE(*gone);
  EXPECT_EQ(capture_->Count("api_token_revoked"), 1u);
  auto left = m_->ListTokens();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].ID, before.ID);
  EXPECT_EQ(left[0].LastUsed->time, before.LastUsed->time);
  EXPECT_EQ(ToJson(left[0])["last_used"], FormatRfc3339(*before.LastUsed));
  EXPECT_FALSE(m_->LookupToken(a->first).has_value());
  EXPECT_EQ(config::Load(path_)->Tokens.size(), 1u);

  // Revoking an id that is already gone is not an error: the call is ok with false, and no second
  // revoked event is logged.
  auto again = m_->RevokeToken(a->second.ID);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(*again);
  EXPECT_EQ(capture_->Count("api_token_revoked"), 1u);
}

// Two records share one hash. Lookup returns the later one, with its full scope, rather than the
// first.
TEST_F(TokenManagerTest, LastOfSeveralMatchesWins) {
  auto t = NewToken("one", "read");
  ASSERT_TRUE(t.ok());
  // make receives the api_tokens member as JSON text built around the hash of a token that exists
  // only in memory.
  std::string extra = "  \"api_tokens\": [\n";
  extra += "    {\"id\": \"00000001\", \"label\": \"a\", \"hash\": \"" + t->Record.Hash +
           "\", \"scope\": \"read\", \"created\": \"2026-01-01T00:00:00Z\"},\n";
  extra += "    {\"id\": \"00000002\", \"label\": \"b\", \"hash\": \"" + t->Record.Hash +
           "\", \"scope\": \"full\", \"created\": \"2026-01-01T00:00:00Z\"}\n  ],\n";
  make(extra);
  auto found = m_->LookupToken(t->Text);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->ID, "00000002");
}

// Trace with first = T. The touch at T writes. At T+30 s nothing is written, and LastUsed stays T
// even in memory. At T+61 s it writes and records T+61 s. An hour later, unknown or empty ids
// still write nothing.
TEST_F(TokenManagerTest, TouchWritesAtMostOnceAMinute) {
  makeWithClock();
  auto t = m_->CreateToken("ci", "read");
  ASSERT_TRUE(t.ok());
  const std::string id = t->second.ID;

  // Removing the file shows whether a touch wrote it again.
  auto touchWrites = [&](const std::string& which) {
    testing::fs::remove(path_);
    m_->TouchToken(which);
    return testing::fs::exists(path_);
  };
  EXPECT_TRUE(touchWrites(id));
  const SysTime first = now_;
  EXPECT_EQ(config::Load(path_)->Tokens[0].LastUsed->time, first);
  now_ += std::chrono::seconds(30);
  EXPECT_FALSE(touchWrites(id));
  EXPECT_EQ(m_->ListTokens()[0].LastUsed->time, first);
  now_ = first + std::chrono::seconds(61);
  EXPECT_TRUE(touchWrites(id));
  EXPECT_EQ(m_->ListTokens()[0].LastUsed->time, first + std::chrono::seconds(61));
  // Unknown ids change nothing.
  now_ += std::chrono::hours(1);
  EXPECT_FALSE(touchWrites("ffffffff"));
  EXPECT_FALSE(touchWrites(""));
}

// When saving fails, the touch logs api_token_save_failed once, yet the in-memory LastUsed still
// moves to now_.
TEST_F(TokenManagerTest, TouchKeepsTheUseWhenTheFileCannotBeWritten) {
  makeWithClock();
  auto t = m_->CreateToken("ci", "read");
  ASSERT_TRUE(t.ok());
  // A folder where the file was: saving fails.
  testing::fs::remove(path_);
  testing::fs::create_directory(path_);
  m_->TouchToken(t->second.ID);
  EXPECT_EQ(capture_->Count("api_token_save_failed"), 1u);
  EXPECT_EQ(m_->ListTokens()[0].LastUsed->time, now_);
}

// Twenty tokens is the cap. The 21st is refused as invalid configuration, and the file's bytes
// stay exactly as they were.
TEST_F(TokenManagerTest, RefusalsAndSaveFailuresChangeNothing) {
  makeWithClock();
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(m_->CreateToken("t" + std::to_string(i), "read").ok());
  const std::string file = readFile(path_);
  auto t = m_->CreateToken("one too many", "read");
  ASSERT_FALSE(t.ok());
  EXPECT_TRUE(IsInvalidConfig(t.error()));
  EXPECT_EQ(t.error().message(), "invalid configuration: api_tokens: at most 20 are allowed");
  EXPECT_EQ(m_->ListTokens().size(), 20u);
  EXPECT_EQ(readFile(path_), file);

  auto bad = m_->CreateToken("", "read");
  ASSERT_FALSE(bad.ok());
  // Complaint gives the refusal text without the invalid configuration prefix seen in the message.
  EXPECT_EQ(Complaint(bad.error()), "give the token a label");

  // The file's folder is gone: nothing is saved and nothing changes. (The
  // log's open file would keep the folder on Windows.)
  const std::string id = m_->ListTokens()[0].ID;
  (void)buffer_->Close();
  testing::fs::remove_all(dir_);
  // With the folder gone, revoke fails with a save error rather than a configuration error. The
  // token stays listed, so memory changes only after a successful save.
  auto revoked = m_->RevokeToken(id);
  ASSERT_FALSE(revoked.ok());
  EXPECT_THAT(revoked.error().message(), ::testing::StartsWith("saving configuration: "));
  EXPECT_FALSE(IsInvalidConfig(revoked.error()));
  EXPECT_EQ(m_->ListTokens().size(), 20u);
  // A second revoke of another id fails the same way, which shows the first failure left nothing
  // half-done. No revoked event is logged for either.
  ASSERT_TRUE(m_->RevokeToken(m_->ListTokens()[1].ID).error().message().starts_with("saving configuration: "));
  EXPECT_EQ(capture_->Count("api_token_revoked"), 0u);
}

}  // namespace
}  // namespace tb::core
