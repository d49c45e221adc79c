// What a saved configuration changes in servers that run: which running
// server goes on serving as which server of the new configuration, and
// which accounts changed in what a login uses. Used by the manager's Apply
// and Preview.
//
// Pure functions on values; thread-safe.
#ifndef TB_CORE_PLAN_H_
#define TB_CORE_PLAN_H_

#include <set>
#include <string>
#include <vector>

#include "config/config.h"

namespace tb::core {

struct Plan {
  // For each server of the new configuration: the place of the enabled
  // server of the old one that goes on serving as it, or -1 (started anew,
  // or turned off). A server goes on when everything of its own entry is
  // unchanged and the root is the same.
  std::vector<int> From;
  // Accounts that were removed or whose password, home, permissions or any
  // other setting of their own changed: their sessions end.
  std::set<std::string> Accounts;
};

// Compares two effective, validated configurations. A plain password of
// the old one and a hash of the same password in the new one (the first
// save of a file written by hand) are the same password.
Plan plan(const config::Config& before, const config::Config& after);

// The page's name of server i: "FTP #1", "SFTP #3".
std::string serverName(const config::Config& cfg, size_t i);

}  // namespace tb::core

#endif  // TB_CORE_PLAN_H_
