// Writing the record as JSON: keys in file order, omitted per section rules,
// two-blank indentation, HTML-safe string escapes.
#include <variant>

#include "base/quote.h"
#include "base/timefmt.h"
#include "config/config.h"
#include "config/encode.h"
#include "log/encode.h"

namespace tb::config {

namespace {

// A JSON value to print. Objects keep their members in insertion order.
struct Node {
  // Null is its own type so that a null list prints as JSON null, distinct from an empty array.
  struct Null {};
  using Array = std::vector<Node>;
  using Object = std::vector<std::pair<std::string, Node>>;
  // Object is a vector of pairs rather than a map, so members print in the order the Builder adds
  // them and no key sorting takes place.
  std::variant<Null, bool, int64_t, std::string, Array, Object> v;
};

// Turns a Config into a Node tree, with one method per section deciding which keys to omit. While
// building, it records the path of the first string that is not valid UTF-8; callers read that
// path after Record returns.
class Builder {
 public:
  // The first key path whose text is not valid UTF-8, or empty.
  const std::string& bad_path() const { return bad_path_; }

  Node Str(const std::string& path, const std::string& s) {
    // Only the first bad path is kept. Later bad strings are still stored as they are and do not
    // replace it.
    if (bad_path_.empty() && !ValidUtf8(s)) bad_path_ = path;
    return Node{s};
  }
  Node StrList(const std::string& path, const List<std::string>& l) {
    // A null list becomes JSON null, while an empty non-null list becomes [], so the two read back
    // apart.
    if (l.IsNull()) return Node{Node::Null{}};
    Node::Array a;
    for (size_t i = 0; i < l.size(); ++i) a.push_back(Str(path + "[" + std::to_string(i) + "]", l[i]));
    return Node{std::move(a)};
  }
  // each builds one element from its path, e.g. "users[1]", and the element. Strings inside it
  // then report paths like "users[1].home".
  template <typename T, typename F>
  Node ObjList(const std::string& path, const List<T>& l, F each) {
    if (l.IsNull()) return Node{Node::Null{}};
    Node::Array a;
    for (size_t i = 0; i < l.size(); ++i) a.push_back(each(path + "[" + std::to_string(i) + "]", l[i]));
    return Node{std::move(a)};
  }

  // protocol, bind and port are always written. Booleans are written only when true, and zero
  // numbers and empty strings not at all, so a default field leaves no key.
  Node Server(const std::string& p, const ServerConfig& s) {
    Node::Object o;
    o.emplace_back("protocol", Str(p + ".protocol", s.Protocol));
    o.emplace_back("bind", Str(p + ".bind", s.Bind));
    o.emplace_back("port", Node{s.Port});
    if (s.Disabled) o.emplace_back("disabled", Node{true});
    if (s.IdleTimeoutMinutes != 0) o.emplace_back("idle_timeout_minutes", Node{s.IdleTimeoutMinutes});
    OptStr(&o, p, "passive_ports", s.PassivePorts);
    OptStr(&o, p, "public_host", s.PublicHost);
    OptStr(&o, p, "tls_mode", s.TLSMode);
    OptStr(&o, p, "cert_file", s.CertFile);
    OptStr(&o, p, "key_file", s.KeyFile);
    OptStr(&o, p, "host_key_file", s.HostKeyFile);
    if (s.RequireTLSReuse) o.emplace_back("require_tls_reuse", Node{true});
    return Node{std::move(o)};
  }

  // Key fingerprints are written only for the administration page's view; the decoder checks their
  // form and discards them.
  Node User(const std::string& p, const UserConfig& u, bool view) {
    Node::Object o;
    o.emplace_back("username", Str(p + ".username", u.Username));
    OptStr(&o, p, "password", u.Password);
    OptStr(&o, p, "password_hash", u.PasswordHash);
    OptStr(&o, p, "home", u.Home);
    // Always present, as null when the list is null.
    o.emplace_back("permissions", StrList(p + ".permissions", u.Permissions));
    if (!u.PublicKeys.empty()) o.emplace_back("public_keys", StrList(p + ".public_keys", u.PublicKeys));
    if (view && !u.KeyFingerprints.empty()) {
      Node::Array a;
      for (size_t i = 0; i < u.KeyFingerprints.size(); ++i) {
        const KeyFingerprint& f = u.KeyFingerprints[i];
        const std::string fp = p + ".public_key_fingerprints[" + std::to_string(i) + "]";
        Node::Object k;
        k.emplace_back("type", Str(fp + ".type", f.Type));
        k.emplace_back("fingerprint", Str(fp + ".fingerprint", f.Fingerprint));
        k.emplace_back("comment", Str(fp + ".comment", f.Comment));
        a.push_back(Node{std::move(k)});
      }
      o.emplace_back("public_key_fingerprints", Node{std::move(a)});
    }
    return Node{std::move(o)};
  }

  // Admin, Security and Log are single sections, so their string paths are fixed text rather than
  // built from an index.
  Node Admin(const AdminConfig& a) {
    Node::Object o;
    o.emplace_back("bind", Str("admin.bind", a.Bind));
    o.emplace_back("port", Node{a.Port});
    o.emplace_back("password_hash", Str("admin.password_hash", a.PasswordHash));
    if (!a.AllowedHosts.empty()) o.emplace_back("allowed_hosts", StrList("admin.allowed_hosts", a.AllowedHosts));
    return Node{std::move(o)};
  }

  // The counters and ban_escalation are always written, even when zero. The three optional limits
  // are written whenever set, so a set 0 still gives a key while an unset one gives none.
  Node Security(const SecurityConfig& s) {
    Node::Object o;
    if (!s.Allow.empty()) o.emplace_back("allow", StrList("security.allow", s.Allow));
    if (!s.Deny.empty()) o.emplace_back("deny", StrList("security.deny", s.Deny));
    o.emplace_back("max_connections", Node{s.MaxConnections});
    o.emplace_back("max_connections_per_ip", Node{s.MaxConnectionsPerIP});
    o.emplace_back("max_login_failures", Node{s.MaxLoginFailures});
    o.emplace_back("ban_minutes", Node{s.BanMinutes});
    o.emplace_back("max_upload_mb", Node{s.MaxUploadMB});
    Node::Object e;
    e.emplace_back("ban_multiplier", Node{s.BanEscalation.Multiplier});
    e.emplace_back("ban_max_minutes", Node{s.BanEscalation.MaxMinutes});
    e.emplace_back("ban_memory_hours", Node{s.BanEscalation.MemoryHours});
    o.emplace_back("ban_escalation", Node{std::move(e)});
    if (s.LoginGraceSeconds) o.emplace_back("login_grace_seconds", Node{*s.LoginGraceSeconds});
    if (s.MaxUnauthenticatedPerIP) o.emplace_back("max_unauthenticated_per_ip", Node{*s.MaxUnauthenticatedPerIP});
    if (s.MaxConnectionsPerIPPerMinute) {
      o.emplace_back("max_connections_per_ip_per_minute", Node{*s.MaxConnectionsPerIPPerMinute});
    }
    return Node{std::move(o)};
  }

  Node Log(const LogConfig& l) {
    Node::Object o;
    o.emplace_back("save", Node{l.Save});
    o.emplace_back("retention_days", Node{l.RetentionDays});
    o.emplace_back("max_mb", Node{l.MaxMB});
    return Node{std::move(o)};
  }

  // has_secret is written only in the view and only when true; the decoder likewise keeps it only
  // in a view decode.
  Node Hook(const std::string& p, const HookConfig& h, bool view) {
    Node::Object o;
    o.emplace_back("url", Str(p + ".url", h.URL));
    if (!h.Events.empty()) o.emplace_back("events", StrList(p + ".events", h.Events));
    OptStr(&o, p, "secret", h.Secret);
    if (h.Disabled) o.emplace_back("disabled", Node{true});
    if (view && h.HasSecret) o.emplace_back("has_secret", Node{true});
    return Node{std::move(o)};
  }

  // events is always written here, as null when the list is null. A hook's events, by contrast,
  // are written only when not empty.
  Node Command(const std::string& p, const CommandConfig& c) {
    Node::Object o;
    o.emplace_back("name", Str(p + ".name", c.Name));
    o.emplace_back("events", StrList(p + ".events", c.Events));
    o.emplace_back("path", Str(p + ".path", c.Path));
    if (!c.Args.empty()) o.emplace_back("args", StrList(p + ".args", c.Args));
    if (c.TimeoutSeconds != 0) o.emplace_back("timeout_seconds", Node{c.TimeoutSeconds});
    if (c.Stdin) o.emplace_back("stdin", Node{true});
    if (c.Disabled) o.emplace_back("disabled", Node{true});
    return Node{std::move(o)};
  }

  Node Token(const std::string& p, const TokenConfig& t) {
    Node::Object o;
    o.emplace_back("id", Str(p + ".id", t.ID));
    o.emplace_back("label", Str(p + ".label", t.Label));
    o.emplace_back("hash", Str(p + ".hash", t.Hash));
    o.emplace_back("scope", Str(p + ".scope", t.Scope));
    // Times go through FormatRfc3339 rather than Str, so they are not UTF-8 checked. last_used
    // appears only when set.
    o.emplace_back("created", Node{FormatRfc3339(t.Created)});
    if (t.LastUsed) o.emplace_back("last_used", Node{FormatRfc3339(*t.LastUsed)});
    return Node{std::move(o)};
  }

  // Keys follow the decoder's order. root, servers and users are always written; the optional
  // sections appear only when set, and the other lists only when not empty. The lambdas pass view
  // on to users and hooks.
  Node Record(const Config& c, bool view) {
    Node::Object o;
    o.emplace_back("root", Str("root", c.Root));
    if (!c.DataDir.empty()) o.emplace_back("data_dir", Str("data_dir", c.DataDir));
    o.emplace_back("servers", ObjList("servers", c.Servers, [&](const auto& p, const auto& s) { return Server(p, s); }));
    o.emplace_back("users", ObjList("users", c.Users, [&](const auto& p, const auto& u) { return User(p, u, view); }));
    if (c.Admin) o.emplace_back("admin", Admin(*c.Admin));
    if (c.Security) o.emplace_back("security", Security(*c.Security));
    if (c.Log) o.emplace_back("log", Log(*c.Log));
    if (!c.Hooks.empty()) {
      o.emplace_back("hooks", ObjList("hooks", c.Hooks, [&](const auto& p, const auto& h) { return Hook(p, h, view); }));
    }
    if (!c.Commands.empty()) {
      o.emplace_back("commands", ObjList("commands", c.Commands, [&](const auto& p, const auto& x) { return Command(p, x); }));
    }
    if (!c.Tokens.empty()) {
      o.emplace_back("api_tokens", ObjList("api_tokens", c.Tokens, [&](const auto& p, const auto& t) { return Token(p, t); }));
    }
    return Node{std::move(o)};
  }

 private:
  // Empty strings leave no key. The path is p + "." + key, e.g. "servers[0].cert_file".
  void OptStr(Node::Object* o, const std::string& p, const char* key, const std::string& v) {
    if (!v.empty()) o->emplace_back(key, Str(p + "." + key, v));
  }
  std::string bad_path_;
};

// Text as the activity log and the administration page write it, with the
// characters that matter inside HTML escaped too.
void WriteString(std::string* out, std::string_view s) { log::AppendJsonString(out, s, /*escape_html=*/true); }

// Prints a Node recursively with two spaces per depth. Each member or element goes on its own line
// one level deeper, the closing bracket returns to the parent's depth, and commas follow all but
// the last item. For example, {"a": [1]} at depth 0 prints as {, then "a": [ indented 2, then 1
// indented 4, then ] indented 2, then }.
void Write(std::string* out, const Node& n, int depth) {
  const auto indent = [&](int d) { out->append(static_cast<size_t>(d) * 2, ' '); };
  if (std::holds_alternative<Node::Null>(n.v)) {
    *out += "null";
  } else if (const bool* b = std::get_if<bool>(&n.v)) {
    *out += *b ? "true" : "false";
  } else if (const int64_t* i = std::get_if<int64_t>(&n.v)) {
    *out += std::to_string(*i);
  } else if (const std::string* s = std::get_if<std::string>(&n.v)) {
    WriteString(out, *s);
  } else if (const Node::Array* a = std::get_if<Node::Array>(&n.v)) {
    // Empty arrays and objects print inline as [] or {}, with no line breaks.
    if (a->empty()) {
      *out += "[]";
      return;
    }
    *out += "[\n";
    for (size_t k = 0; k < a->size(); ++k) {
      indent(depth + 1);
      Write(out, (*a)[k], depth + 1);
      *out += k + 1 < a->size() ? ",\n" : "\n";
    }
    indent(depth);
    *out += "]";
  } else if (const Node::Object* o = std::get_if<Node::Object>(&n.v)) {
    if (o->empty()) {
      *out += "{}";
      return;
    }
    *out += "{\n";
    for (size_t k = 0; k < o->size(); ++k) {
      indent(depth + 1);
      // Keys pass through the same HTML-safe escaping as string values.
      WriteString(out, (*o)[k].first);
      *out += ": ";
      Write(out, (*o)[k].second, depth + 1);
      *out += k + 1 < o->size() ? ",\n" : "\n";
    }
    indent(depth);
    *out += "}";
  }
}

}  // namespace

namespace internal {

// The whole tree is built first, so bad_path is final before printing. The text is still produced
// in full when a bad path is found, and the caller decides what to do with it. A newline ends the
// output.
std::string EncodeChecked(const Config& cfg, bool view, std::string* bad_path) {
  Builder b;
  const Node root = b.Record(cfg, view);
  if (bad_path != nullptr) *bad_path = b.bad_path();
  std::string out;
  Write(&out, root, 0);
  out += '\n';
  return out;
}

}  // namespace internal

// The plain encoder discards the UTF-8 report.
std::string Encode(const Config& cfg, bool view) { return internal::EncodeChecked(cfg, view, nullptr); }

}  // namespace tb::config
