/*
 * Builds the configuration for end-to-end runs: WriteConfig makes the share root and the account's
 * home folder, then writes tarnbay.json with the given servers, the one user, an optional admin
 * section and one read-scoped API token. The token is stored only as its SHA-256 hex, and the
 * admin password hash is computed once and reused by every later call.
 */
#include "integration/fixture.h"

#include <cstdlib>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "platform/password.h"

namespace tb::integration {

const char kToken[] = "tbk_0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

namespace {

// The administrator password's hash, made once (bcrypt is slow).
const std::string& adminHash() {
  static const std::string h = [] {
    auto r = platform::BcryptHash(kAdminPassword);
    // A failed hash yields an empty string, which is then written into the admin section as is.
    return r.ok() ? *r : std::string();
  }();
  return h;
}

}  // namespace

void WriteConfig(const cmd::testing::TempDir& dir, const std::vector<ServerSpec>& servers, const AdminSpec* admin) {
  // mkdir results are ignored, so folders left from an earlier call are reused.
  mkdir(dir.File("share").c_str(), 0755);
  mkdir(dir.File("share/alice").c_str(), 0755);
  nlohmann::ordered_json cfg;
  cfg["root"] = "share";
  cfg["servers"] = nlohmann::ordered_json::array();
  for (const auto& s : servers) {
    nlohmann::ordered_json j = {{"protocol", s.protocol}, {"bind", "127.0.0.1"}, {"port", s.port}};
    // Empty optional fields are left out of the server entry.
    if (!s.tls_mode.empty()) j["tls_mode"] = s.tls_mode;
    if (!s.passive.empty()) j["passive_ports"] = s.passive;
    cfg["servers"].push_back(j);
  }
  cfg["users"] = {{{"username", kUser}, {"password", kPassword}, {"home", "alice"},
                   {"permissions", {"read", "write", "delete", "list"}}}};
  if (admin != nullptr) {
    cfg["admin"] = {{"bind", admin->bind}, {"port", admin->port}, {"password_hash", adminHash()}};
    if (!admin->allowed_hosts.empty()) cfg["admin"]["allowed_hosts"] = admin->allowed_hosts;
  }
  cfg["api_tokens"] = {{{"id", "0000abcd"},
                        {"label", "tests"},
                        {"hash", Sha256Hex(kToken)},
                        {"scope", "read"},
                        {"created", "2026-01-01T00:00:00Z"}}};
  cmd::testing::WriteFile(dir.File("tarnbay.json"), cfg.dump(2));
}

std::string SourceDir() {
  const char* s = std::getenv("TB_SOURCE_DIR");
  // An unset or empty variable falls back to the build-time default.
  return s && *s ? s : TB_SOURCE_DIR_DEFAULT;
}

}  // namespace tb::integration
