// A manager for the administration page's tests: canned answers, records
// of what was asked, and switches for the failures the endpoints map.
#ifndef TB_TESTS_ADMIN_FAKE_MANAGER_H_
#define TB_TESTS_ADMIN_FAKE_MANAGER_H_

#include <mutex>
#include <string>
#include <vector>

#include "admin/backend.h"
#include "core/errors.h"

namespace tb::admin::testing {

// These two strings are the only secrets LookupToken knows; each maps to a seeded token by
// position.
inline constexpr char kReadToken[] = "tbk_1111111111111111111111111111111111111111111111111111111111111111";
inline constexpr char kFullToken[] = "tbk_2222222222222222222222222222222222222222222222222222222222222222";

class FakeManager : public Manager {
 public:
  // Two seeded tokens, "aaaa0001" with read scope and "aaaa0002" with full scope; their order
  // matters, because LookupToken returns them by index.
  FakeManager() {
    tokens.push_back({"aaaa0001", "reader", "read", Timestamp{SysTime{std::chrono::seconds(1765000000)}, 0}, {}});
    tokens.push_back({"aaaa0002", "writer", "full", Timestamp{SysTime{std::chrono::seconds(1765000000)}, 0}, {}});
  }

  core::Status Status() override {
    std::lock_guard<std::mutex> lock(mu);
    core::Status st;
    st.Running = running;
    st.Error = startError;
    return st;
  }
  // starts counts every call, failed ones too; a set startError also appears in Status, so a
  // failed start reports not running with that error.
  Error Start() override {
    std::lock_guard<std::mutex> lock(mu);
    ++starts;
    if (!startError.empty()) return Error::New(startError);
    running = true;
    return {};
  }
  Error Stop() override {
    std::lock_guard<std::mutex> lock(mu);
    running = false;
    return {};
  }
  config::Config View() override {
    std::lock_guard<std::mutex> lock(mu);
    return config::Clone(view);
  }
  // Apply returns applyError before counting, so applies counts only successful applies and the
  // view stays unchanged on failure.
  Error Apply(const config::Config& edited) override {
    std::lock_guard<std::mutex> lock(mu);
    if (!applyError.ok()) return applyError;
    ++applies;
    view = config::Clone(edited);
    return {};
  }
  std::vector<session::Info> Sessions() override {
    std::lock_guard<std::mutex> lock(mu);
    return sessions;
  }
  // Returns true when the id is among the injected sessions.
  bool Disconnect(std::string_view id) override {
    std::lock_guard<std::mutex> lock(mu);
    for (const auto& s : sessions) {
      if (s.ID == id) return true;
    }
    return false;
  }
  std::vector<guard::Block> Blocks() override {
    std::lock_guard<std::mutex> lock(mu);
    return blocks;
  }
  bool Unblock(std::string_view address) override {
    std::lock_guard<std::mutex> lock(mu);
    // erase_if returns the number removed, so the answer is true only when a block for the address
    // existed.
    return std::erase_if(blocks, [&](const guard::Block& b) { return b.Address == address; }) > 0;
  }
  std::vector<hooks::Result> HookResults() override { return {}; }
  core::Stats Stats() override { return {}; }
  std::vector<core::FileEvent> RecentFiles() override { return {}; }
  core::Metrics Metrics() override {
    std::lock_guard<std::mutex> lock(mu);
    return metrics;
  }
  std::vector<core::TokenInfo> ListTokens() override {
    std::lock_guard<std::mutex> lock(mu);
    return tokens;
  }
  // Checks run in order limit, label, scope, then saveError, so a full list answers the limit
  // message even for an empty label. The new id is "bbbb" plus 1000 plus the list size: with two
  // tokens, "bbbb1002". The returned secret is always "tbk_" followed by 64 'c'.
  Result<std::pair<std::string, core::TokenInfo>> CreateToken(std::string_view label, std::string_view scope) override {
    std::lock_guard<std::mutex> lock(mu);
    if (tokens.size() >= 20) return core::InvalidConfig("api_tokens: at most 20 are allowed");
    if (label.empty()) return core::InvalidConfig("give the token a label");
    if (scope != "read" && scope != "full") return core::InvalidConfig("scope must be \"read\" or \"full\"");
    if (!saveError.ok()) return saveError;
    core::TokenInfo t{"bbbb" + std::to_string(1000 + tokens.size()), std::string(label), std::string(scope),
                      Timestamp{SysTime{std::chrono::seconds(1765000000)}, 0}, {}};
    tokens.push_back(t);
    return std::make_pair(std::string("tbk_") + std::string(64, 'c'), t);
  }
  Result<bool> RevokeToken(std::string_view id) override {
    std::lock_guard<std::mutex> lock(mu);
    // saveError is checked before the lookup, so a revoke fails with it whether or not the id
    // exists.
    if (!saveError.ok()) return saveError;
    return std::erase_if(tokens, [&](const core::TokenInfo& t) { return t.ID == id; }) > 0;
  }
  std::optional<core::TokenInfo> LookupToken(std::string_view token) override {
    std::lock_guard<std::mutex> lock(mu);
    // Uses at(), so tokens removed from the front make the lookup throw rather than read past the
    // end.
    if (token == kReadToken) return tokens.at(0);
    if (token == kFullToken) return tokens.at(1);
    return std::nullopt;
  }
  void TouchToken(std::string_view id) override {
    std::lock_guard<std::mutex> lock(mu);
    // Each call appends, so repeated uses of one token show up as repeated ids.
    touched.emplace_back(id);
  }

  // mu guards every field below it; server threads call the methods above while tests set switches
  // and read records, so tests take it too.
  std::mutex mu;
  bool running = false;
  std::string startError;
  int starts = 0;
  int applies = 0;
  Error applyError;
  Error saveError;
  config::Config view;
  std::vector<session::Info> sessions;
  std::vector<guard::Block> blocks;
  std::vector<core::TokenInfo> tokens;
  std::vector<std::string> touched;
  core::Metrics metrics;
};

}  // namespace tb::admin::testing

#endif  // TB_TESTS_ADMIN_FAKE_MANAGER_H_
