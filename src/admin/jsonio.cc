/*
 * Turns request bodies into values and builds the page's JSON answers. decodeFields runs a SAX
 * parse with fieldReader, which accepts only one top-level object whose members are listed text
 * fields. readJSON turns any decoding failure into a 400 answer prefixed "request body: ".
 * writeJSON escapes "<", ">" and "&" and ends the body with exactly one line feed. The list helper
 * and the *Json functions build arrays and objects that writeJSON then sends.
 */
#include "admin/jsonio.h"

#include <strings.h>

#include <nlohmann/json.hpp>

#include "base/quote.h"
#include "core/json.h"
#include "log/encode.h"
#include "platform/time.h"

namespace tb::admin {

namespace {

using json = nlohmann::json;

// Receives the parser's events for one JSON object of text members: values
// land in the fields, anything else stops the parse with a reason.
class fieldReader {
 public:
  // fields_ refers to the caller's initializer list, so a reader must not outlive the decodeFields
  // call that made it.
  explicit fieldReader(std::initializer_list<TextField> fields) : fields_(fields) {}

  const std::string& reason() const { return reason_; }

  // A null member is accepted and leaves its field's text as it was.
  bool null() { return value([](std::string*) { return true; }, "null"); }
  bool boolean(bool) { return value(nullptr, "bool"); }
  bool number_integer(json::number_integer_t) { return value(nullptr, "number"); }
  bool number_unsigned(json::number_unsigned_t) { return value(nullptr, "number"); }
  bool number_float(json::number_float_t, const std::string&) { return value(nullptr, "number"); }
  // Only a string member at depth 1 is copied, into the field the preceding key selected.
  bool string(std::string& s) {
    return value([&](std::string* f) { *f = s; return true; }, "string");
  }
  bool binary(json::binary_t&) { return value(nullptr, "binary"); }
  // The first object is the request object and takes depth to 1. An object as a member value is
  // refused by value() with "must be text, not object".
  bool start_object(std::size_t) {
    if (depth_ == 0) return ++depth_, true;
    return value(nullptr, "object") && enter();
  }
  bool end_object() { return --depth_, true; }
  bool start_array(std::size_t) { return value(nullptr, "array") && enter(); }
  bool end_array() { return --depth_, true; }
  // An exact name match is tried first and only then a case-insensitive one; within each pass the
  // last matching field wins. For a key given twice, the later value overwrites the earlier.
  bool key(std::string& k) {
    if (depth_ != 1) return true;
    current_ = nullptr;
    for (const TextField& f : fields_) {
      if (f.name == k) current_ = f.value;
    }
    if (current_ == nullptr) {
      for (const TextField& f : fields_) {
        if (f.name.size() == k.size() && strncasecmp(f.name.data(), k.data(), k.size()) == 0) current_ = f.value;
      }
    }
    if (current_ == nullptr) {
      reason_ = "json: unknown field " + Quote(k);
      return false;
    }
    key_ = k;
    return true;
  }
  // Only the first reason is kept, so a reason set by a handler above is not overwritten by the
  // parser's error. The library's bracketed exception id and its blank are cut off. The rest is
  // made valid UTF-8 because it may quote bytes of the body.
  bool parse_error(std::size_t, const std::string&, const json::exception& e) {
    if (reason_.empty()) {
      std::string_view m = e.what();
      if (!m.empty() && m.front() == '[') {
        if (auto close = m.find("] "); close != std::string_view::npos) m.remove_prefix(close + 2);
      }
      reason_ = ToValidUtf8(m);
    }
    return false;
  }

 private:
  template <typename Fn>
  bool value(Fn&& set, const char* kind) {
    // Any non-object at top level, including an array or a bare string, fails here with its kind
    // named.
    if (depth_ == 0) {
      reason_ = std::string("json: cannot read a ") + kind + " as the request object";
      return false;
    }
    if (depth_ > 1) return true;
    if constexpr (std::is_same_v<std::decay_t<Fn>, std::nullptr_t>) {
      reason_ = "json: " + key_ + " must be text, not " + kind;
      return false;
    } else {
      return set(current_);
    }
  }
  bool enter() {
    if (++depth_ > kMaxDepth) {
      reason_ = "json: nested too deeply";
      return false;
    }
    return true;
  }

  std::initializer_list<TextField> fields_;
  std::string reason_;
  std::string key_;
  std::string* current_ = nullptr;
  int depth_ = 0;
};

constexpr char kTooLarge[] = "http: request body too large";

void appendInt(std::string* out, int64_t v) { out->append(std::to_string(v)); }
void appendTime(std::string* out, const Timestamp& t) {
  out->push_back('"');
  log::AppendRfc3339(out, t.time, t.offset, Fraction::kTrimmed);
  out->push_back('"');
}

template <typename T, typename Fn>
std::string list(const std::vector<T>& items, Fn&& one) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(',');
    one(&out, items[i]);
  }
  out.push_back(']');
  return out;
}

}  // namespace

// strict=false stops the parse after the first complete value, so text after the closing brace is
// not examined. On failure the too-large reason comes first, then "EOF" for a blank body, then the
// reader's reason or a generic one.
std::string decodeFields(std::string_view body, bool tooLarge, std::initializer_list<TextField> fields) {
  // Texts not yet written stay as they were when the body fails.
  fieldReader r(fields);
  bool ok = json::sax_parse(body, &r, json::input_format_t::json, /*strict=*/false);
  if (ok) return {};
  if (tooLarge) return kTooLarge;
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return "EOF";
  return r.reason().empty() ? std::string("json: malformed body") : r.reason();
}

bool readJSON(Answer* ans, const Request& req, std::initializer_list<TextField> fields) {
  std::string reason = decodeFields(req.body, req.bodyTooLarge, fields);
  if (reason.empty()) return true;
  writeError(ans, 400, "request body: " + reason);
  return false;
}

// A blank body is caught before Decode so that it reports "EOF" like the text-field variant does.
// On failure *cfg is left untouched.
bool readJSON(Answer* ans, const Request& req, config::Config* cfg) {
  std::string reason;
  if (req.body.find_first_not_of(" \t\r\n") == std::string::npos) {
    reason = req.bodyTooLarge ? kTooLarge : "EOF";
  } else {
    Result<config::Config> got = config::Decode(req.body, /*view=*/true);
    if (got.ok()) {
      *cfg = std::move(*got);
      return true;
    }
    reason = req.bodyTooLarge ? kTooLarge : got.error().message();
  }
  writeError(ans, 400, "request body: " + reason);
  return false;
}

// The body is replaced, not appended to. Trailing line feeds are trimmed and then exactly one is
// added, so "{}\n\n" becomes "{}\n" and "{}" becomes "{}\n".
void writeJSON(Answer* ans, int status, std::string_view text) {
  ans->Set("Content-Type", "application/json");
  ans->status = status;
  std::string& out = ans->body;
  out.clear();
  out.reserve(text.size() + 1);
  // Outside strings JSON text never holds these characters, so escaping
  // them everywhere escapes them exactly inside strings.
  for (char c : text) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out.push_back(c);
    }
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  out.push_back('\n');
}

// The answer is {"error":"<message>"}, and message is quoted by appendString.
void writeError(Answer* ans, int status, std::string_view message) {
  std::string text = "{\"error\":";
  appendString(&text, message);
  text.push_back('}');
  writeJSON(ans, status, text);
}

void appendString(std::string* out, std::string_view s) { log::AppendJsonString(out, s, true); }

std::string statusJson(const core::Status& st) { return core::DumpJson(core::ToJson(st)); }
std::string statsJson(const core::Stats& st) { return core::DumpJson(core::ToJson(st)); }
std::string filesJson(const std::vector<core::FileEvent>& files) { return core::DumpJson(core::ToJson(files)); }
std::string tokensJson(const std::vector<core::TokenInfo>& tokens) { return core::DumpJson(core::ToJson(tokens)); }
std::string tokenJson(const core::TokenInfo& t) { return core::DumpJson(core::ToJson(t)); }

std::string blocksJson(const std::vector<guard::Block>& blocks) {
  return list(blocks, [](std::string* out, const guard::Block& b) {
    out->append("{\"address\":");
    appendString(out, b.Address);
    out->append(",\"until\":");
    // Each time carries the local offset in force at that instant, not the current one.
    appendTime(out, Timestamp{b.Until, platform::LocalOffset(b.Until)});
    out->append(",\"level\":");
    appendInt(out, b.Level);
    out->push_back('}');
  });
}

std::string sessionsJson(const std::vector<session::Info>& sessions) {
  return list(sessions, [](std::string* out, const session::Info& s) {
    out->append("{\"id\":");
    appendString(out, s.ID);
    out->append(",\"server\":");
    appendInt(out, s.Server);
    out->append(",\"protocol\":");
    appendString(out, s.Protocol);
    out->append(",\"remote\":");
    appendString(out, s.Remote);
    out->append(",\"user\":");
    appendString(out, s.User);
    out->append(",\"since\":");
    appendTime(out, Timestamp{s.Since, platform::LocalOffset(s.Since)});
    out->append(",\"bytes_up\":");
    appendInt(out, s.BytesUp);
    out->append(",\"bytes_down\":");
    appendInt(out, s.BytesDown);
    out->append(",\"files\":");
    appendInt(out, s.Files);
    out->append(",\"transfers\":");
    appendInt(out, s.Transfers);
    out->push_back('}');
  });
}

std::string hookResultsJson(const std::vector<hooks::Result>& results) {
  return list(results, [](std::string* out, const hooks::Result& r) { hooks::AppendJson(out, r); });
}

std::string entriesJson(const std::vector<logbuf::Entry>& entries) {
  return list(entries, [](std::string* out, const logbuf::Entry& e) { logbuf::AppendJson(out, e); });
}

// Gives object members without surrounding braces, for the caller to place inside its own object.
std::string appliedMembers(const core::Applied& a) {
  auto names = [](const std::vector<std::string>& v) {
    return list(v, [](std::string* out, const std::string& n) { appendString(out, n); });
  };
  return "\"restarted\":" + names(a.Restarted) + ",\"stopped\":" + names(a.Stopped) + ",\"closed\":" +
         sessionsJson(a.Closed);
}

}  // namespace tb::admin
