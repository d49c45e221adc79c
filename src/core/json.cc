/*
 * Turns the manager's status, statistics, file events and tokens into ordered JSON for the
 * administration API, with times as RFC 3339 text. Status nests one object per server, and each
 * list form maps every element through the single-record ToJson. Optional or empty fields are left
 * out rather than written as null or empty.
 */
#include "core/json.h"

#include "base/timefmt.h"

namespace tb::core {

using json = Json;

json ToJson(const ServerStatus& s) {
  return json{{"protocol", s.Protocol},
              {"address", s.Address},
              {"running", s.Running},
              {"disabled", s.Disabled},
              {"sessions", s.Sessions}};
}

json ToJson(const Status& st) {
  json j = json::object();
  j["version"] = st.Version;
  j["running"] = st.Running;
  if (st.Since) j["since"] = FormatRfc3339(*st.Since);
  if (!st.Error.empty()) j["error"] = st.Error;
  json servers = json::array();
  for (const auto& s : st.Servers) servers.push_back(ToJson(s));
  j["servers"] = std::move(servers);
  return j;
}

json ToJson(const Stats& st) {
  json j = json::object();
  if (st.Since) j["since"] = FormatRfc3339(*st.Since);
  j["uploads"] = st.Uploads;
  j["downloads"] = st.Downloads;
  j["bytes_up"] = st.BytesUp;
  j["bytes_down"] = st.BytesDown;
  j["failures"] = st.Failures;
  return j;
}

json ToJson(const FileEvent& f) {
  json j = json::object();
  j["time"] = FormatRfc3339(f.Time);
  j["event"] = f.Event;
  if (!f.Protocol.empty()) j["protocol"] = f.Protocol;
  if (!f.User.empty()) j["user"] = f.User;
  j["path"] = f.Path;
  if (!f.Target.empty()) j["target"] = f.Target;
  // A zero byte count is left out, so an event that moved no bytes has no bytes key.
  if (f.Bytes != 0) j["bytes"] = f.Bytes;
  return j;
}

json ToJson(const std::vector<FileEvent>& files) {
  json a = json::array();
  for (const auto& f : files) a.push_back(ToJson(f));
  return a;
}

json ToJson(const TokenInfo& t) {
  json j = json::object();
  j["id"] = t.ID;
  j["label"] = t.Label;
  j["scope"] = t.Scope;
  j["created"] = FormatRfc3339(t.Created);
  if (t.LastUsed) j["last_used"] = FormatRfc3339(*t.LastUsed);
  return j;
}

json ToJson(const std::vector<TokenInfo>& tokens) {
  json a = json::array();
  for (const auto& t : tokens) a.push_back(ToJson(t));
  return a;
}

// Indent -1 gives one compact line; ensure_ascii false keeps UTF-8 as is, and replace turns
// invalid sequences into U+FFFD instead of throwing.
std::string DumpJson(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace tb::core
