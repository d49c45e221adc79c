/*
 * Adapts the program's core::Manager to the Manager interface that the administration page calls,
 * passing each call straight through. FromCore wraps a borrowed pointer in a shared coreManager.
 * The adapter neither owns nor locks anything, so the core manager must outlive every copy of the
 * result and must guard its own state.
 */
#include "admin/backend.h"

namespace tb::admin {

namespace {

class coreManager final : public Manager {
 public:
  explicit coreManager(core::Manager* m) : m_(m) {}

  core::Status Status() override { return m_->Status(); }
  Error Start() override { return m_->Start(); }
  Error Stop() override { return m_->Stop(); }
  config::Config View() override { return m_->View(); }
  Error Apply(const config::Config& edited) override { return m_->Apply(edited); }
  // Calls the two-argument Apply, so a refusal comes back as its error and a success reports which
  // servers restarted and which sessions closed, instead of the empty Applied that the base class
  // gives.
  Result<core::Applied> ApplyChanges(const config::Config& edited) override {
    core::Applied a;
    if (Error err = m_->Apply(edited, &a); !err.ok()) return err;
    return a;
  }
  // Overrides the base class's empty preview, so the page sees what the core manager would change.
  Result<core::Applied> PreviewApply(const config::Config& edited) override { return m_->Preview(edited); }
  std::vector<session::Info> Sessions() override { return m_->Sessions(); }
  bool Disconnect(std::string_view id) override { return m_->Disconnect(id); }
  std::vector<guard::Block> Blocks() override { return m_->Blocks(); }
  bool Unblock(std::string_view address) override { return m_->Unblock(address); }
  std::vector<hooks::Result> HookResults() override { return m_->HookResults(); }
  core::Stats Stats() override { return m_->Stats(); }
  std::vector<core::FileEvent> RecentFiles() override { return m_->RecentFiles(); }
  core::Metrics Metrics() override { return m_->Metrics(); }
  std::vector<core::TokenInfo> ListTokens() override { return m_->ListTokens(); }
  Result<std::pair<std::string, core::TokenInfo>> CreateToken(std::string_view label, std::string_view scope) override {
    return m_->CreateToken(label, scope);
  }
  Result<bool> RevokeToken(std::string_view id) override { return m_->RevokeToken(id); }
  std::optional<core::TokenInfo> LookupToken(std::string_view token) override { return m_->LookupToken(token); }
  void TouchToken(std::string_view id) override { m_->TouchToken(id); }

 private:
  // Borrowed, not owned. The const pointer is never reseated, and nothing here deletes it.
  core::Manager* const m_;
};

}  // namespace

std::shared_ptr<Manager> FromCore(core::Manager* m) { return std::make_shared<coreManager>(m); }

}  // namespace tb::admin
