// JSON forms of the manager's records, for the administration API.
//
// Only the administration server includes this header (it brings in
// nlohmann::json). Texts from clients (user names, paths) may hold invalid
// UTF-8: dump with error_handler_t::replace, as DumpJson does.
#ifndef TB_CORE_JSON_H_
#define TB_CORE_JSON_H_

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/manager.h"
#include "core/stats.h"
#include "core/tokens.h"

namespace tb::core {

nlohmann::json ToJson(const Status& st);
nlohmann::json ToJson(const ServerStatus& s);
nlohmann::json ToJson(const Stats& st);
nlohmann::json ToJson(const FileEvent& f);
nlohmann::json ToJson(const std::vector<FileEvent>& files);
nlohmann::json ToJson(const TokenInfo& t);
nlohmann::json ToJson(const std::vector<TokenInfo>& tokens);

// Compact text; invalid UTF-8 becomes U+FFFD instead of failing.
std::string DumpJson(const nlohmann::json& j);

}  // namespace tb::core

#endif  // TB_CORE_JSON_H_
