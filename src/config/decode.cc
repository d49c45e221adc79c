// Reading the record from JSON text: keys matched exactly or without regard
// to case, unknown keys and wrong types refused, nesting bounded before the
// text reaches the JSON library.
#include <limits>
#include <nlohmann/json.hpp>

#include "base/quote.h"
#include "base/timefmt.h"
#include "config/config.h"
#include "config/text.h"

namespace tb::config {

namespace {

// Objects as sorted maps: lookups and inserts stay logarithmic however many
// keys a hostile text holds, and an exact key sorts after its upper-case
// spellings, so it is the one that counts.
using J = nlohmann::json;

// The four characters JSON counts as whitespace between tokens. Anything else, such as a form feed
// or a non-breaking space, ends the leading skip or a bare scalar.
bool JsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Finds the end of the first JSON value of text (or the end of the text when
// it is unfinished) without building anything, refusing nesting deeper than
// kMaxJsonDepth. Brackets are only counted here; the JSON library checks
// that they match.
Error FirstValue(std::string_view text, size_t* end) {
  // Leading whitespace is skipped so that the value's first character decides between a bare
  // scalar and a bracketed or quoted value.
  size_t i = 0;
  while (i < text.size() && JsonSpace(text[i])) ++i;
  *end = text.size();
  // Empty or all-whitespace text is passed on whole, with *end at its size, so the JSON library
  // reports it.
  if (i == text.size()) return Error();
  const char first = text[i];
  // Numbers, true, false and null run up to the first whitespace or structural character. For "42
  // x", *end becomes 2, so the parser sees only "42" and never reads the trailing text.
  if (first != '{' && first != '[' && first != '"') {
    while (i < text.size() && !JsonSpace(text[i]) && std::string_view(",:[]{}\"").find(text[i]) == std::string_view::npos) ++i;
    *end = i;
    return Error();
  }
  // depth counts open brackets outside strings. in_string stops brackets and quotes inside string
  // text from counting, e.g. {"a":"]"} stays at depth 1 until the final brace.
  int depth = 0;
  bool in_string = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // A backslash skips the character after it, so an escaped quote does not end the string. A
      // backslash as the last character steps past the end and the loop simply stops.
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
        // Only a top-level string ends here; a string inside an object or array just returns to
        // counting brackets.
        if (depth == 0) {
          *end = i + 1;
          return Error();
        }
      }
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '{':
      case '[':
        // The limit is checked as each bracket opens. Text with kMaxJsonDepth + 1 opening brackets
        // is refused before the library builds any of it, whatever follows.
        if (++depth > kMaxJsonDepth) {
          return Error::New(ErrorKind::kInvalidConfig,
                            "JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
        }
        break;
      case '}':
      case ']':
        // The close that brings depth back to zero ends the value, e.g. "[1,[2]] tail" ends after
        // the second ']'. A '}' that closes a '[' still counts here, and the library then reports
        // the mismatch.
        if (--depth == 0) {
          *end = i + 1;
          return Error();
        }
        break;
      default: break;
    }
  }
  // Reached when a bracket or string never closes. *end keeps the text's size, so the library sees
  // the whole text and reports where it ends early.
  return Error();
}

// Builds the noun for type errors from the library's type name: "array" and "object" take "an",
// null stands bare and the rest take "a". A message then reads "want a list, not a string" or
// "want a list, not null".
std::string Article(const char* type) {
  const std::string t = type;
  if (t == "null") return "null";
  return (t == "array" || t == "object" ? "an " : "a ") + t;
}

// Index and Member build the key paths used in error messages. Member("", "servers") is "servers",
// Index of that with 0 is "servers[0]", and Member again with "port" gives "servers[0].port".
std::string Index(const std::string& path, size_t i) { return path + "[" + std::to_string(i) + "]"; }
std::string Member(const std::string& path, const char* key) { return path.empty() ? key : path + "." + key; }

class Decoder;

// One accepted key of an object of type T, with the function that reads its value into the T. A
// false return means that function has already set the decoder's error.
template <typename T>
struct FieldSpec {
  const char* key;
  bool (*read)(Decoder& d, const J& v, const std::string& path, T* out);
};

// Holds the error message and the view flag while the read functions walk the parsed document.
// Each reader returns false on failure and every caller returns at once, so decoding stops at the
// first fault and err_ keeps that one message.
class Decoder {
 public:
  explicit Decoder(bool view) : view_(view) {}
  const std::string& error() const { return err_; }
  bool view() const { return view_; }

  // Always returns false, so callers can write return Fail(...). A message at the top level (empty
  // path) gets no "path: " prefix.
  bool Fail(const std::string& path, const std::string& what) {
    err_ = path.empty() ? what : path + ": " + what;
    return false;
  }
  // For example, a number where a string is wanted at "root" gives "root: want a string, not a
  // number".
  bool WrongType(const std::string& path, const J& v, const char* want) {
    return Fail(path, std::string("want ") + want + ", not " + Article(v.type_name()));
  }

  // JSON null leaves the empty value, as for an absent key.
  bool Str(const J& v, const std::string& path, std::string* out) {
    if (v.is_null()) return true;
    if (!v.is_string()) return WrongType(path, v, "a string");
    *out = v.get_ref<const std::string&>();
    return true;
  }
  bool Bool(const J& v, const std::string& path, bool* out) {
    if (v.is_null()) return true;
    if (!v.is_boolean()) return WrongType(path, v, "true or false");
    *out = v.get<bool>();
    return true;
  }
  // The library marks non-negative integers as unsigned as well as integer. The signed case
  // therefore excludes them, and they are range-checked below: 9223372036854775807 is accepted,
  // while 9223372036854775808 fails as out of range.
  bool Int(const J& v, const std::string& path, int64_t* out) {
    if (v.is_null()) return true;
    if (v.is_number_integer() && !v.is_number_unsigned()) {
      *out = v.get<int64_t>();
      return true;
    }
    if (v.is_number_unsigned()) {
      const uint64_t u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return Fail(path, std::to_string(u) + " is out of range");
      }
      *out = static_cast<int64_t>(u);
      return true;
    }
    // A number with a fraction or exponent, e.g. 1.5 or 1e3, is refused rather than rounded. The
    // message shows the number as the library prints it.
    if (v.is_number_float()) return Fail(path, v.dump() + " is not an integer");
    return WrongType(path, v, "an integer");
  }
  // Like Int, but JSON null leaves the value unset.
  bool OptInt(const J& v, const std::string& path, std::optional<int64_t>* out) {
    // Null leaves the optional as it was. A present number goes through all of Int's checks before
    // the optional is set.
    if (v.is_null()) return true;
    int64_t n = 0;
    if (!Int(v, path, &n)) return false;
    *out = n;
    return true;
  }
  bool Time(const J& v, const std::string& path, Timestamp* out) {
    if (v.is_null()) return true;
    if (!v.is_string()) return WrongType(path, v, "a time as RFC 3339 text");
    const auto& s = v.get_ref<const std::string&>();
    // Times are kept in 64-bit nanoseconds; stay well inside their range.
    int64_t year = 0;
    // Only text whose first four characters parse as a number is year-checked. For example,
    // "1600-01-01T00:00:00Z" fails here, while other text goes straight to the RFC 3339 parser,
    // which reports it.
    if (s.size() >= 4 && internal::ParseInt(std::string_view(s).substr(0, 4), &year) && (year < 1700 || year > 2200)) {
      return Fail(path, "parsing time " + Quote(s) + ": year outside 1700-2200");
    }
    auto t = ParseRfc3339(s);
    // The parser's own message is used as it stands, after the path.
    if (!t.ok()) return Fail(path, t.error().message());
    *out = *t;
    return true;
  }
  // The list is reset before anything else, so null leaves it in its reset state. Any array, even
  // [], clears null, so [] and null stay apart.
  bool StrList(const J& v, const std::string& path, List<std::string>* out) {
    *out = List<std::string>();
    if (v.is_null()) return true;
    if (!v.is_array()) return WrongType(path, v, "a list");
    out->null = false;
    for (size_t i = 0; i < v.size(); ++i) {
      std::string s;
      // Each element must be a string, and a null element becomes an empty string through Str. The
      // path names the element, e.g. "users[0].permissions[2]".
      if (!Str(v[i], Index(path, i), &s)) return false;
      out->push_back(std::move(s));
    }
    return true;
  }

  template <typename T>
  bool Object(const J& v, const std::string& path, T* out, std::initializer_list<FieldSpec<T>> fields) {
    if (v.is_null()) return true;
    if (!v.is_object()) return WrongType(path, v, "an object");
    // Each key of the parsed object is looked up among fields. An exact spelling wins, and only
    // then is a case-insensitive ASCII match tried, so "Port" reads into port. The lookup is
    // linear in the number of fields.
    for (const auto& [key, val] : v.items()) {
      const FieldSpec<T>* match = nullptr;
      for (const auto& f : fields) {
        if (key == f.key) {
          match = &f;
          break;
        }
      }
      if (match == nullptr) {
        for (const auto& f : fields) {
          if (internal::EqualFoldAscii(key, f.key)) {
            match = &f;
            break;
          }
        }
      }
      // A key matched neither way fails the whole decode, naming the key as it was written.
      if (match == nullptr) return Fail(path, "unknown key " + Quote(key));
      // The path uses the field's own spelling, so an error under "PORT" is reported at "port".
      // Keys that fold to the same field are each read in turn, and later ones overwrite earlier
      // ones.
      if (!match->read(*this, val, Member(path, match->key), out)) return false;
    }
    return true;
  }

  template <typename T, typename F>
  bool ObjList(const J& v, const std::string& path, List<T>* out, F each) {
    *out = List<T>();
    if (v.is_null()) return true;
    if (!v.is_array()) return WrongType(path, v, "a list");
    out->null = false;
    for (size_t i = 0; i < v.size(); ++i) {
      // Each element starts value-initialized, so keys missing from that element keep the type's
      // defaults.
      T item{};
      if (!each(*this, v[i], Index(path, i), &item)) return false;
      out->push_back(std::move(item));
    }
    return true;
  }

 private:
  // Set once at construction; only the has_secret reader consults it.
  bool view_;
  std::string err_;
};

// Each server entry is decoded field by field, and absent keys keep ServerConfig's defaults. The
// same FieldSpec pattern repeats for every section below, with keys spelled as the encoder writes
// them.
bool ReadServer(Decoder& d, const J& v, const std::string& p, ServerConfig* s) {
  return d.Object<ServerConfig>(
      v, p, s,
      {
          {"protocol", [](Decoder& d, const J& v, const std::string& p, ServerConfig* s) { return d.Str(v, p, &s->Protocol); }},
          {"bind", [](Decoder& d, const J& v, const std::string& p, ServerConfig* s) { return d.Str(v, p, &s->Bind); }},
          {"port", [](Decoder& d, const J& v, const std::string& p, ServerConfig* s) { return d.Int(v, p, &s->Port); }},
          {"disabled", [](Decoder& d, const J& v, const std::string& p, ServerConfig* s) { return d.Bool(v, p, &s->Disabled); }},
          {"idle_timeout_minutes",
           [](Decoder& d, const J& v, const std::string& p, ServerConfig* s) { return d.Int(v, p, &s->IdleTimeoutMinutes); }},
          {"passive_ports", [](Decoder& d, const J& v, const std::string& p, ServerConfig* s) { return d.Str(v, p, &s->PassivePorts); }},
          {"public_host", [](Decoder& d, const J& v, const std::string& p, ServerConfig* s) { return d.Str(v, p, &s->PublicHost); }},
          {"tls_mode", [](Decoder& d, const J& v, const std::string& p, ServerConfig* s) { return d.Str(v, p, &s->TLSMode); }},
          {"cert_file", [](Decoder& d, const J& v, const std::string& p, ServerConfig* s) { return d.Str(v, p, &s->CertFile); }},
          {"key_file", [](Decoder& d, const J& v, const std::string& p, ServerConfig* s) { return d.Str(v, p, &s->KeyFile); }},
          {"host_key_file", [](Decoder& d, const J& v, const std::string& p, ServerConfig* s) { return d.Str(v, p, &s->HostKeyFile); }},
          {"require_tls_reuse",
           [](Decoder& d, const J& v, const std::string& p, ServerConfig* s) { return d.Bool(v, p, &s->RequireTLSReuse); }},
      });
}

bool ReadUser(Decoder& d, const J& v, const std::string& p, UserConfig* u) {
  return d.Object<UserConfig>(
      v, p, u,
      {
          {"username", [](Decoder& d, const J& v, const std::string& p, UserConfig* u) { return d.Str(v, p, &u->Username); }},
          {"password", [](Decoder& d, const J& v, const std::string& p, UserConfig* u) { return d.Str(v, p, &u->Password); }},
          {"password_hash", [](Decoder& d, const J& v, const std::string& p, UserConfig* u) { return d.Str(v, p, &u->PasswordHash); }},
          {"home", [](Decoder& d, const J& v, const std::string& p, UserConfig* u) { return d.Str(v, p, &u->Home); }},
          {"permissions", [](Decoder& d, const J& v, const std::string& p, UserConfig* u) { return d.StrList(v, p, &u->Permissions); }},
          {"public_keys", [](Decoder& d, const J& v, const std::string& p, UserConfig* u) { return d.StrList(v, p, &u->PublicKeys); }},
          // The view's fingerprints come back with the page's edited
          // record: checked for their form, then ignored (the server
          // computes them from the keys).
          {"public_key_fingerprints",
           [](Decoder& d, const J& v, const std::string& p, UserConfig*) {
             // The value must be null or an array of objects. The objects' contents are not
             // examined and nothing is stored in the UserConfig.
             if (v.is_null()) return true;
             if (!v.is_array()) return d.WrongType(p, v, "a list");
             for (size_t i = 0; i < v.size(); ++i) {
               if (!v[i].is_object()) return d.WrongType(Index(p, i), v[i], "an object");
             }
             return true;
           }},
      });
}

bool ReadAdmin(Decoder& d, const J& v, const std::string& p, AdminConfig* a) {
  return d.Object<AdminConfig>(
      v, p, a,
      {
          {"bind", [](Decoder& d, const J& v, const std::string& p, AdminConfig* a) { return d.Str(v, p, &a->Bind); }},
          {"port", [](Decoder& d, const J& v, const std::string& p, AdminConfig* a) { return d.Int(v, p, &a->Port); }},
          {"password_hash", [](Decoder& d, const J& v, const std::string& p, AdminConfig* a) { return d.Str(v, p, &a->PasswordHash); }},
          {"allowed_hosts",
           [](Decoder& d, const J& v, const std::string& p, AdminConfig* a) { return d.StrList(v, p, &a->AllowedHosts); }},
      });
}

// Nested under security as ban_escalation; its keys keep the ban_ prefix although the fields drop
// it.
bool ReadEscalation(Decoder& d, const J& v, const std::string& p, BanEscalation* e) {
  return d.Object<BanEscalation>(
      v, p, e,
      {
          {"ban_multiplier", [](Decoder& d, const J& v, const std::string& p, BanEscalation* e) { return d.Int(v, p, &e->Multiplier); }},
          {"ban_max_minutes", [](Decoder& d, const J& v, const std::string& p, BanEscalation* e) { return d.Int(v, p, &e->MaxMinutes); }},
          {"ban_memory_hours", [](Decoder& d, const J& v, const std::string& p, BanEscalation* e) { return d.Int(v, p, &e->MemoryHours); }},
      });
}

bool ReadSecurity(Decoder& d, const J& v, const std::string& p, SecurityConfig* s) {
  using S = SecurityConfig;
  return d.Object<S>(
      v, p, s,
      {
          {"allow", [](Decoder& d, const J& v, const std::string& p, S* s) { return d.StrList(v, p, &s->Allow); }},
          {"deny", [](Decoder& d, const J& v, const std::string& p, S* s) { return d.StrList(v, p, &s->Deny); }},
          {"max_connections", [](Decoder& d, const J& v, const std::string& p, S* s) { return d.Int(v, p, &s->MaxConnections); }},
          {"max_connections_per_ip",
           [](Decoder& d, const J& v, const std::string& p, S* s) { return d.Int(v, p, &s->MaxConnectionsPerIP); }},
          {"max_login_failures", [](Decoder& d, const J& v, const std::string& p, S* s) { return d.Int(v, p, &s->MaxLoginFailures); }},
          {"ban_minutes", [](Decoder& d, const J& v, const std::string& p, S* s) { return d.Int(v, p, &s->BanMinutes); }},
          {"max_upload_mb", [](Decoder& d, const J& v, const std::string& p, S* s) { return d.Int(v, p, &s->MaxUploadMB); }},
          {"ban_escalation", [](Decoder& d, const J& v, const std::string& p, S* s) { return ReadEscalation(d, v, p, &s->BanEscalation); }},
          {"login_grace_seconds",
           [](Decoder& d, const J& v, const std::string& p, S* s) { return d.OptInt(v, p, &s->LoginGraceSeconds); }},
          {"max_unauthenticated_per_ip",
           [](Decoder& d, const J& v, const std::string& p, S* s) { return d.OptInt(v, p, &s->MaxUnauthenticatedPerIP); }},
          {"max_connections_per_ip_per_minute",
           [](Decoder& d, const J& v, const std::string& p, S* s) { return d.OptInt(v, p, &s->MaxConnectionsPerIPPerMinute); }},
      });
}

bool ReadLog(Decoder& d, const J& v, const std::string& p, LogConfig* l) {
  return d.Object<LogConfig>(
      v, p, l,
      {
          {"save", [](Decoder& d, const J& v, const std::string& p, LogConfig* l) { return d.Bool(v, p, &l->Save); }},
          {"retention_days", [](Decoder& d, const J& v, const std::string& p, LogConfig* l) { return d.Int(v, p, &l->RetentionDays); }},
          {"max_mb", [](Decoder& d, const J& v, const std::string& p, LogConfig* l) { return d.Int(v, p, &l->MaxMB); }},
      });
}

bool ReadHook(Decoder& d, const J& v, const std::string& p, HookConfig* h) {
  return d.Object<HookConfig>(
      v, p, h,
      {
          {"url", [](Decoder& d, const J& v, const std::string& p, HookConfig* h) { return d.Str(v, p, &h->URL); }},
          {"events", [](Decoder& d, const J& v, const std::string& p, HookConfig* h) { return d.StrList(v, p, &h->Events); }},
          {"secret", [](Decoder& d, const J& v, const std::string& p, HookConfig* h) { return d.Str(v, p, &h->Secret); }},
          {"disabled", [](Decoder& d, const J& v, const std::string& p, HookConfig* h) { return d.Bool(v, p, &h->Disabled); }},
          // Only the administration page's view carries it; a file's value
          // is checked for its type and then ignored.
          {"has_secret",
           [](Decoder& d, const J& v, const std::string& p, HookConfig* h) {
             // The value is always type-checked into a local, so a wrong type fails in either
             // mode. Only a view decode copies it into the record.
             bool has = false;
             if (!d.Bool(v, p, &has)) return false;
             if (d.view()) h->HasSecret = has;
             return true;
           }},
      });
}

bool ReadCommand(Decoder& d, const J& v, const std::string& p, CommandConfig* c) {
  using C = CommandConfig;
  return d.Object<C>(
      v, p, c,
      {
          {"name", [](Decoder& d, const J& v, const std::string& p, C* c) { return d.Str(v, p, &c->Name); }},
          {"events", [](Decoder& d, const J& v, const std::string& p, C* c) { return d.StrList(v, p, &c->Events); }},
          {"path", [](Decoder& d, const J& v, const std::string& p, C* c) { return d.Str(v, p, &c->Path); }},
          {"args", [](Decoder& d, const J& v, const std::string& p, C* c) { return d.StrList(v, p, &c->Args); }},
          {"timeout_seconds", [](Decoder& d, const J& v, const std::string& p, C* c) { return d.Int(v, p, &c->TimeoutSeconds); }},
          {"stdin", [](Decoder& d, const J& v, const std::string& p, C* c) { return d.Bool(v, p, &c->Stdin); }},
          {"disabled", [](Decoder& d, const J& v, const std::string& p, C* c) { return d.Bool(v, p, &c->Disabled); }},
      });
}

bool ReadToken(Decoder& d, const J& v, const std::string& p, TokenConfig* t) {
  using T = TokenConfig;
  return d.Object<T>(
      v, p, t,
      {
          {"id", [](Decoder& d, const J& v, const std::string& p, T* t) { return d.Str(v, p, &t->ID); }},
          {"label", [](Decoder& d, const J& v, const std::string& p, T* t) { return d.Str(v, p, &t->Label); }},
          {"hash", [](Decoder& d, const J& v, const std::string& p, T* t) { return d.Str(v, p, &t->Hash); }},
          {"scope", [](Decoder& d, const J& v, const std::string& p, T* t) { return d.Str(v, p, &t->Scope); }},
          {"created", [](Decoder& d, const J& v, const std::string& p, T* t) { return d.Time(v, p, &t->Created); }},
          {"last_used",
           [](Decoder& d, const J& v, const std::string& p, T* t) {
             // Reset first because Time leaves its output untouched on null. Without this, an
             // explicit null would not clear a value already set.
             t->LastUsed.reset();
             if (v.is_null()) return true;
             Timestamp ts;
             if (!d.Time(v, p, &ts)) return false;
             t->LastUsed = ts;
             return true;
           }},
      });
}

// Reads an optional section. Null resets it to unset; any other value is decoded into a fresh
// value-initialized T and stored only if the whole section reads without error.
template <typename T>
bool ReadSection(Decoder& d, const J& v, const std::string& p, std::optional<T>* out,
                 bool (*read)(Decoder&, const J&, const std::string&, T*)) {
  // Reset before reading, so a failed read leaves the section unset rather than half-filled.
  out->reset();
  if (v.is_null()) return true;
  T section{};
  if (!read(d, v, p, &section)) return false;
  *out = std::move(section);
  return true;
}

bool ReadConfig(Decoder& d, const J& v, Config* c) {
  // The top-level check uses the named path "configuration", since the empty root path would give
  // a bare message. A null document passes and yields the default Config.
  if (!v.is_null() && !v.is_object()) return d.WrongType("configuration", v, "an object");
  // Paths start empty, so top-level keys appear as just "servers" or "root".
  return d.Object<Config>(
      v, "", c,
      {
          {"root", [](Decoder& d, const J& v, const std::string& p, Config* c) { return d.Str(v, p, &c->Root); }},
          {"data_dir", [](Decoder& d, const J& v, const std::string& p, Config* c) { return d.Str(v, p, &c->DataDir); }},
          {"servers", [](Decoder& d, const J& v, const std::string& p, Config* c) { return d.ObjList(v, p, &c->Servers, ReadServer); }},
          {"users", [](Decoder& d, const J& v, const std::string& p, Config* c) { return d.ObjList(v, p, &c->Users, ReadUser); }},
          {"admin", [](Decoder& d, const J& v, const std::string& p, Config* c) { return ReadSection(d, v, p, &c->Admin, ReadAdmin); }},
          {"security",
           [](Decoder& d, const J& v, const std::string& p, Config* c) { return ReadSection(d, v, p, &c->Security, ReadSecurity); }},
          {"log", [](Decoder& d, const J& v, const std::string& p, Config* c) { return ReadSection(d, v, p, &c->Log, ReadLog); }},
          {"hooks", [](Decoder& d, const J& v, const std::string& p, Config* c) { return d.ObjList(v, p, &c->Hooks, ReadHook); }},
          {"commands", [](Decoder& d, const J& v, const std::string& p, Config* c) { return d.ObjList(v, p, &c->Commands, ReadCommand); }},
          {"api_tokens", [](Decoder& d, const J& v, const std::string& p, Config* c) { return d.ObjList(v, p, &c->Tokens, ReadToken); }},
      });
}

// The JSON library's message without its "[json.exception...] " tag, as
// valid UTF-8.
std::string LibraryMessage(const char* what) {
  std::string_view m(what);
  if (!m.empty() && m.front() == '[') {
    if (auto close = m.find("] "); close != std::string_view::npos) m.remove_prefix(close + 2);
  }
  // The message may quote bytes from the input, so it is made valid UTF-8 before it is returned.
  return ToValidUtf8(m);
}

}  // namespace

// Decodes in three steps: bound the first value and its nesting, parse only that slice, then read
// the parsed tree into a Config. view decides whether view-only fields are kept.
Result<Config> Decode(std::string_view text, bool view) {
  size_t end = 0;
  // A nesting error returns before parsing, so the JSON library never descends deeper than
  // kMaxJsonDepth.
  if (Error e = FirstValue(text, &end); !e.ok()) return e;
  J doc;
  try {
    const std::string_view first = text.substr(0, end);
    // Only text[0, end) is parsed, so anything after the first complete value is ignored. Syntax
    // errors throw, and the handler turns them into kInvalidConfig errors.
    doc = J::parse(first.begin(), first.end());
  } catch (const J::exception& e) {
    return Error::New(ErrorKind::kInvalidConfig, LibraryMessage(e.what()));
  }
  Config cfg;
  Decoder d(view);
  // Any type, range or unknown-key error becomes one kInvalidConfig error carrying the
  // path-prefixed message.
  if (!ReadConfig(d, doc, &cfg)) return Error::New(ErrorKind::kInvalidConfig, d.error());
  return cfg;
}

}  // namespace tb::config
