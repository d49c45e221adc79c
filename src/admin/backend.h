// Manager: what the administration page asks of the running system. The
// program passes FromCore(manager); tests pass fakes.
//
// Thread-safety: every method may be called from any request's task at any
// time; implementations lock for themselves.
#ifndef TB_ADMIN_BACKEND_H_
#define TB_ADMIN_BACKEND_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "core/manager.h"
#include "core/metrics.h"
#include "core/stats.h"
#include "core/tokens.h"
#include "guard/guard.h"
#include "hooks/webhook.h"
#include "session/session.h"

namespace tb::admin {

class Manager {
 public:
  virtual ~Manager() = default;

  virtual core::Status Status() = 0;
  virtual Error Start() = 0;
  virtual Error Stop() = 0;
  virtual config::Config View() = 0;
  // Refusals wrap kInvalidConfig.
  virtual Error Apply(const config::Config& edited) = 0;
  // Apply, telling also which servers restarted and which sessions were
  // closed; a manager that does not know tells nothing.
  virtual Result<core::Applied> ApplyChanges(const config::Config& edited) {
    if (Error err = Apply(edited); !err.ok()) return err;
    return core::Applied{};
  }
  // What ApplyChanges would do now, changing nothing.
  virtual Result<core::Applied> PreviewApply(const config::Config&) { return core::Applied{}; }

  virtual std::vector<session::Info> Sessions() = 0;
  virtual bool Disconnect(std::string_view id) = 0;
  virtual std::vector<guard::Block> Blocks() = 0;
  virtual bool Unblock(std::string_view address) = 0;
  virtual std::vector<hooks::Result> HookResults() = 0;
  virtual core::Stats Stats() = 0;
  virtual std::vector<core::FileEvent> RecentFiles() = 0;
  // The figures of GET /metrics; all zero unless the manager counts them.
  virtual core::Metrics Metrics() { return {}; }

  virtual std::vector<core::TokenInfo> ListTokens() = 0;
  // Refusals wrap kInvalidConfig.
  virtual Result<std::pair<std::string, core::TokenInfo>> CreateToken(std::string_view label, std::string_view scope) = 0;
  // False when no token has the id.
  virtual Result<bool> RevokeToken(std::string_view id) = 0;
  virtual std::optional<core::TokenInfo> LookupToken(std::string_view token) = 0;
  virtual void TouchToken(std::string_view id) = 0;
};

// The page's view of the program's manager.
// REQUIRES: m outlives the result.
std::shared_ptr<Manager> FromCore(core::Manager* m);

}  // namespace tb::admin

#endif  // TB_ADMIN_BACKEND_H_
