// Reading JSON request bodies and writing JSON answers, shared by all
// endpoints, and the JSON forms of the records the endpoints answer with.
//
// Pure functions on values; thread-safe.
#ifndef TB_ADMIN_JSONIO_H_
#define TB_ADMIN_JSONIO_H_

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "admin/message.h"
#include "config/config.h"
#include "core/manager.h"
#include "core/stats.h"
#include "core/tokens.h"
#include "guard/guard.h"
#include "hooks/webhook.h"
#include "logbuf/entry.h"
#include "session/session.h"

namespace tb::admin {

// The deepest nesting of arrays and objects a request body may have.
constexpr int kMaxDepth = 64;

// One text member of a request object.
struct TextField {
  std::string_view name;
  std::string* value;
};

// Reads the request body as one JSON object whose members are all among
// fields (names matched ignoring letter case, an exact match first; null
// leaves a field as it is). Only the first JSON value is read. On failure
// answers 400 "request body: " and the reason, and gives false.
bool readJSON(Answer* ans, const Request& req, std::initializer_list<TextField> fields);
// The same for a whole configuration record (the page's edited form).
bool readJSON(Answer* ans, const Request& req, config::Config* cfg);
// The reason a body fails to decode, or empty; the part of readJSON that
// needs no answer.
std::string decodeFields(std::string_view body, bool tooLarge, std::initializer_list<TextField> fields);

// Sets Content-Type to application/json and the status, and the body to
// json (valid JSON text) with <, > and & escaped and a line feed after it.
void writeJSON(Answer* ans, int status, std::string_view json);
// writeJSON with {"error": message}.
void writeError(Answer* ans, int status, std::string_view message);

// Appends s as a JSON string.
void appendString(std::string* out, std::string_view s);

std::string statusJson(const core::Status& st);
std::string statsJson(const core::Stats& st);
std::string blocksJson(const std::vector<guard::Block>& blocks);
std::string sessionsJson(const std::vector<session::Info>& sessions);
std::string filesJson(const std::vector<core::FileEvent>& files);
std::string hookResultsJson(const std::vector<hooks::Result>& results);
std::string tokensJson(const std::vector<core::TokenInfo>& tokens);
std::string tokenJson(const core::TokenInfo& t);
std::string entriesJson(const std::vector<logbuf::Entry>& entries);
// The members (no braces) "restarted", "stopped" (lists of server names)
// and "closed" (sessions) of a save's answer and of its preview.
std::string appliedMembers(const core::Applied& a);

}  // namespace tb::admin

#endif  // TB_ADMIN_JSONIO_H_
