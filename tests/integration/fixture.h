// Configurations for end-to-end runs: a folder with a root to share, one
// account, and servers and an administration section on given ports.
#ifndef TB_TESTS_INTEGRATION_FIXTURE_H_
#define TB_TESTS_INTEGRATION_FIXTURE_H_

#include <string>
#include <vector>

#include "cmd/run.h"

namespace tb::integration {

// The API token every generated configuration admits (scope read).
extern const char kToken[];
constexpr char kUser[] = "alice";
constexpr char kPassword[] = "wonderland-7";
// The administrator password of the "admin" section.
constexpr char kAdminPassword[] = "admin-password-1";

struct ServerSpec {
  std::string protocol;  // "ftp", "ftps" or "sftp"
  int port = 0;
  std::string tls_mode;  // ftps only; empty: explicit
  std::string passive;   // "first-last" or empty
};

struct AdminSpec {
  std::string bind = "127.0.0.1";
  int port = 0;
  std::vector<std::string> allowed_hosts;  // written only when not empty
};

// Writes <dir>/tarnbay.json and the root <dir>/share with the account's
// home folder; admin == nullptr leaves the "admin" section out.
// The repository: $TB_SOURCE_DIR when set, else the one this was built from.
std::string SourceDir();

void WriteConfig(const cmd::testing::TempDir& dir, const std::vector<ServerSpec>& servers, const AdminSpec* admin);

}  // namespace tb::integration

#endif  // TB_TESTS_INTEGRATION_FIXTURE_H_
