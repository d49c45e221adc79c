// JSON forms of the manager's records, for the administration API.
//
// Only the administration server includes this header (it brings in
// nlohmann::json). Objects keep their keys in the order the API documents
// them (ordered_json), not sorted. Texts from clients (user names, paths)
// may hold invalid UTF-8: dump with error_handler_t::replace, as DumpJson
// does.
#ifndef TB_CORE_JSON_H_
#define TB_CORE_JSON_H_

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/manager.h"
#include "core/stats.h"
#include "core/tokens.h"

namespace tb::core {

// Keys in insertion order.
using Json = nlohmann::ordered_json;

Json ToJson(const Status& st);
Json ToJson(const ServerStatus& s);
Json ToJson(const Stats& st);
Json ToJson(const FileEvent& f);
Json ToJson(const std::vector<FileEvent>& files);
Json ToJson(const TokenInfo& t);
Json ToJson(const std::vector<TokenInfo>& tokens);

// Compact text; invalid UTF-8 becomes U+FFFD instead of failing.
std::string DumpJson(const Json& j);

}  // namespace tb::core

#endif  // TB_CORE_JSON_H_
