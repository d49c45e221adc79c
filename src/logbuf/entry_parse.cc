// Decoding of the entry JSON form: a small recursive-descent reader that
// keeps numbers as their exact text. Input is bounded by the caller (a log
// file line is at most 1 MiB) and nesting by kMaxDepth.
#include <algorithm>
#include <charconv>

#include "base/quote.h"
#include "log/encode.h"
#include "logbuf/entry.h"

namespace tb::logbuf {

namespace {

// Deepest nesting Compact accepts. Attribute values and skipped values start at depth 1 and each
// array or object level adds 1, so a value nested past this fails the whole entry instead of
// recursing further.
constexpr int kMaxDepth = 64;

// Reads JSON from a view it does not own, keeping one position that every method advances. After a
// false return the position is wherever reading stopped, and ParseEntry gives up on the entry.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  void SkipSpace() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }
  bool AtEnd() const { return pos_ >= s_.size(); }
  // Gives '\0' past the end, so loops that test Peek stop at the end without a bounds check of
  // their own.
  char Peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
  // Skips whitespace first, so separators may have spaces around them. On a mismatch only that
  // whitespace is consumed.
  bool Consume(char c) {
    SkipSpace();
    if (Peek() != c) return false;
    ++pos_;
    return true;
  }
  // Does not skip whitespace, which is why callers run SkipSpace before it. On a mismatch the
  // position stays put, so "true" and then "false" can be tried in turn.
  bool Literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // A JSON string; invalid UTF-8 and lone surrogates become U+FFFD.
  bool String(std::string* out) {
    SkipSpace();
    if (Peek() != '"') return false;
    ++pos_;
    out->clear();
    while (pos_ < s_.size()) {
      const auto b = static_cast<unsigned char>(s_[pos_]);
      if (b == '"') {
        ++pos_;
        return true;
      }
      // Raw control bytes are rejected inside a string; they must arrive escaped.
      if (b < 0x20) return false;
      if (b == '\\') {
        if (!Escape(out)) return false;
        continue;
      }
      if (b < 0x80) {
        out->push_back(static_cast<char>(b));
        ++pos_;
        continue;
      }
      // A multi-byte sequence that DecodeRune accepts is copied whole. Otherwise one U+FFFD is
      // written, and either way the position advances by the length DecodeRune reports.
      size_t n;
      const int r = DecodeRune(s_, pos_, &n);
      if (r < 0) {
        out->append("\xEF\xBF\xBD");
      } else {
        out->append(s_.substr(pos_, n));
      }
      pos_ += n;
    }
    // The input ended before a closing quote.
    return false;
  }

  // A JSON number's text, checked against the grammar.
  bool Number(std::string_view* out) {
    SkipSpace();
    const size_t start = pos_;
    if (Peek() == '-') ++pos_;
    // A leading zero stands alone: for "012" only "0" is taken, and the following digit then fails
    // the caller's check for a comma or closing bracket.
    if (Peek() == '0') {
      ++pos_;
    } else if (Peek() >= '1' && Peek() <= '9') {
      while (IsDigit(Peek())) ++pos_;
    } else {
      return false;
    }
    if (Peek() == '.') {
      ++pos_;
      // A fraction or exponent marker must be followed by at least one digit, so "1." and "1e" are
      // rejected.
      if (!IsDigit(Peek())) return false;
      while (IsDigit(Peek())) ++pos_;
    }
    if (Peek() == 'e' || Peek() == 'E') {
      ++pos_;
      if (Peek() == '+' || Peek() == '-') ++pos_;
      if (!IsDigit(Peek())) return false;
      while (IsDigit(Peek())) ++pos_;
    }
    *out = s_.substr(start, pos_ - start);
    return true;
  }

  // Any JSON value as an attribute value.
  bool Value(log::Value* out, int depth) {
    SkipSpace();
    const char c = Peek();
    if (c == '"') {
      std::string s;
      if (!String(&s)) return false;
      *out = log::Value::String(std::move(s));
      return true;
    }
    if (c == 't' || c == 'f') {
      if (Literal("true")) {
        *out = log::Value::Bool(true);
        return true;
      }
      if (Literal("false")) {
        *out = log::Value::Bool(false);
        return true;
      }
      return false;
    }
    // Numbers keep their exact text, so "1.50" stays "1.50" and integers wider than 64 bits are
    // not rounded.
    if (c == '-' || IsDigit(c)) {
      std::string_view num;
      if (!Number(&num)) return false;
      *out = log::Value::Number(std::string(num));
      return true;
    }
    // Everything else (null, arrays, objects) is kept as compact JSON text. A byte that starts no
    // value fails inside Compact.
    std::string json;
    if (!Compact(&json, depth)) return false;
    *out = log::Value::Json(std::move(json));
    return true;
  }

  // Any JSON value re-encoded compactly, object keys sorted and unique as
  // an encoder of maps writes them.
  bool Compact(std::string* out, int depth) {
    if (depth > kMaxDepth) return false;
    SkipSpace();
    const char c = Peek();
    if (c == 'n') {
      if (!Literal("null")) return false;
      out->append("null");
      return true;
    }
    if (c == 't' || c == 'f') {
      if (Literal("true")) {
        out->append("true");
        return true;
      }
      if (!Literal("false")) return false;
      out->append("false");
      return true;
    }
    if (c == '"') {
      std::string s;
      if (!String(&s)) return false;
      // Strings are decoded and then re-encoded, so escapes in the input come out in the encoder's
      // form rather than as written.
      log::AppendJsonString(out, s, true);
      return true;
    }
    if (c == '[') {
      ++pos_;
      out->push_back('[');
      // An empty array; Consume also skips any space inside "[ ]".
      if (Consume(']')) {
        out->push_back(']');
        return true;
      }
      for (bool first = true;; first = false) {
        if (!first) out->push_back(',');
        if (!Compact(out, depth + 1)) return false;
        if (Consume(']')) break;
        if (!Consume(',')) return false;
      }
      out->push_back(']');
      return true;
    }
    if (c == '{') {
      ++pos_;
      std::vector<std::pair<std::string, std::string>> members;
      if (!Consume('}')) {
        for (;;) {
          std::pair<std::string, std::string> m;
          if (!String(&m.first) || !Consume(':') || !Compact(&m.second, depth + 1)) return false;
          members.push_back(std::move(m));
          if (Consume('}')) break;
          if (!Consume(',')) return false;
        }
      }
      // The stable sort keeps duplicates of a key in input order, and the loop below skips each
      // member whose successor has the same key, so the last one wins: {"b":1,"a":2,"b":3} becomes
      // {"a":2,"b":3}.
      std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      out->push_back('{');
      bool first = true;
      for (size_t i = 0; i < members.size(); ++i) {
        if (i + 1 < members.size() && members[i + 1].first == members[i].first) continue;
        if (!first) out->push_back(',');
        first = false;
        log::AppendJsonString(out, members[i].first, true);
        out->push_back(':');
        out->append(members[i].second);
      }
      out->push_back('}');
      return true;
    }
    // Any other first byte must start a number, so a stray character fails here.
    std::string_view num;
    if (!Number(&num)) return false;
    out->append(num);
    return true;
  }

 private:
  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

  bool Hex4(int* out) {
    // Needs four hex digits at pos_; the position moves only when all four are valid.
    if (pos_ + 4 > s_.size()) return false;
    int v = 0;
    for (size_t i = 0; i < 4; ++i) {
      const char c = s_[pos_ + i];
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= c - '0';
      } else if (c >= 'a' && c <= 'f') {
        v |= c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        v |= c - 'A' + 10;
      } else {
        return false;
      }
    }
    pos_ += 4;
    *out = v;
    return true;
  }

  // REQUIRES: s_[pos_] == '\\'.
  bool Escape(std::string* out) {
    ++pos_;
    if (pos_ >= s_.size()) return false;
    const char c = s_[pos_++];
    switch (c) {
      case '"': out->push_back('"'); return true;
      case '\\': out->push_back('\\'); return true;
      case '/': out->push_back('/'); return true;
      case 'b': out->push_back('\b'); return true;
      case 'f': out->push_back('\f'); return true;
      case 'n': out->push_back('\n'); return true;
      case 'r': out->push_back('\r'); return true;
      case 't': out->push_back('\t'); return true;
      case 'u': break;
      default: return false;
    }
    int r;
    if (!Hex4(&r)) return false;
    if (r >= 0xD800 && r < 0xDC00) {
      // A high surrogate takes a following low one; alone it is invalid.
      const size_t save = pos_;
      int lo;
      if (pos_ + 1 < s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u' && (pos_ += 2, Hex4(&lo)) && lo >= 0xDC00 &&
          lo < 0xE000) {
        AppendRune(out, 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00));
        return true;
      }
      // Not a pair: back up to just after the high surrogate so that what follows is read again as
      // ordinary text, and write U+FFFD for the lone half.
      pos_ = save;
      r = 0xFFFD;
    } else if (r >= 0xDC00 && r < 0xE000) {
      r = 0xFFFD;
    }
    AppendRune(out, r);
    return true;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

// Lowers only ASCII letters of key, so want must be given in lowercase; "ID" and "Time" match "id"
// and "time".
bool KeyIs(std::string_view key, std::string_view want) {
  if (key.size() != want.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != want[i]) return false;
  }
  return true;
}

Error Bad(std::string_view what) { return Error::New(ErrorKind::kInvalidArgument, "decoding entry: " + std::string(what)); }

}  // namespace

// Fields may come in any order, and a repeated key overwrites the earlier value. A repeated
// "attrs" keeps only the last object because the list is cleared each time.
Result<Entry> ParseEntry(std::string_view json) {
  Reader in(json);
  Entry e;
  if (!in.Consume('{')) return Bad("not a JSON object");
  std::vector<log::Attr> attrs;
  bool have_attrs = false;
  if (!in.Consume('}')) {
    for (;;) {
      std::string key;
      if (!in.String(&key) || !in.Consume(':')) return Bad("malformed object");
      in.SkipSpace();
      // Null is tested before the key, so "id": null leaves ID at 0 and "attrs": null keeps
      // whatever an earlier attrs gave.
      const bool null = in.Literal("null");
      if (null) {
        // A null leaves the field as it is.
      } else if (KeyIs(key, "id")) {
        std::string_view num;
        if (!in.Number(&num)) return Bad("id is not a number");
        uint64_t id = 0;
        // from_chars must consume the whole number text: "-1" and values past 2^64-1 fail, while
        // "1.5" and "1e3" stop early and fail the end check.
        const auto r = std::from_chars(num.data(), num.data() + num.size(), id);
        if (r.ec != std::errc() || r.ptr != num.data() + num.size()) return Bad("id is not an unsigned integer");
        e.ID = id;
      } else if (KeyIs(key, "time")) {
        std::string text;
        if (!in.String(&text)) return Bad("time is not a string");
        auto ts = ParseRfc3339(text);
        if (!ts.ok()) return ts.error().Wrap("decoding entry");
        e.Time = *ts;
      } else if (KeyIs(key, "level")) {
        if (!in.String(&e.Level)) return Bad("level is not a string");
      } else if (KeyIs(key, "event")) {
        if (!in.String(&e.Event)) return Bad("event is not a string");
      } else if (KeyIs(key, "attrs")) {
        // Unlike the other fields, attrs must be an object; an array or string here fails the
        // entry.
        if (!in.Consume('{')) return Bad("attrs is not an object");
        attrs.clear();
        have_attrs = true;
        if (!in.Consume('}')) {
          for (;;) {
            log::Attr a;
            if (!in.String(&a.key) || !in.Consume(':') || !in.Value(&a.value, 1)) return Bad("malformed attrs");
            attrs.push_back(std::move(a));
            if (in.Consume('}')) break;
            if (!in.Consume(',')) return Bad("malformed attrs");
          }
        }
      } else {
        // Values of unknown keys are still fully parsed, so malformed JSON anywhere in the object
        // fails the entry.
        std::string skipped;
        if (!in.Compact(&skipped, 1)) return Bad("malformed value");
      }
      if (in.Consume('}')) break;
      if (!in.Consume(',')) return Bad("malformed object");
    }
  }
  // Trailing whitespace, such as the \r of a CRLF line, is allowed; any other byte after the
  // object fails.
  in.SkipSpace();
  if (!in.AtEnd()) return Bad("text after the object");
  // Attributes are set only when an attrs key appeared. FromLogged orders them and lets a later
  // duplicate key replace an earlier one.
  if (have_attrs) e.Attrs = Attrs::FromLogged(std::move(attrs));
  return e;
}

}  // namespace tb::logbuf
