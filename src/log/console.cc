/*
 * Turns log records into single console lines and writes them to a file descriptor. Handle formats
 * into a per-thread string buffer and then writes it. Format drops records below the handler's
 * minimum level and picks the JSON or text writer, and Write hands finished lines to WriteAll. The
 * JSON writer sizes its output once and writes through a pointer, while the text writer appends
 * piece by piece, quoting keys and string values only when NeedsQuoting asks.
 */
#include "log/console.h"

#include "base/quote.h"
#include "log/encode.h"
#include "platform/console.h"
#include "platform/per_thread.h"

namespace tb::log {

namespace {

// Names the line buffer each thread formats its console lines in.
struct ConsoleLine;

bool UnicodeSpace(int r) {
  return r == 0x85 || r == 0xA0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 ||
         r == 0x202F || r == 0x205F || r == 0x3000;
}

// Checks ASCII bytes directly and decodes multi-byte sequences, returning at the first trigger.
// For example, "a b" is quoted because of its space, "ab" is not, and an empty string is always
// quoted so the field stays visible. A negative rune from DecodeRune counts as undecodable and
// forces quoting.
bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b <= ' ' || b == '=' || b == '"' || b == 0x7F) return true;
      ++i;
      continue;
    }
    size_t n;
    const int r = DecodeRune(s, i, &n);
    if (r < 0 || UnicodeSpace(r)) return true;
    // Quote escapes exactly the code points that do not print.
    if (Quote(s.substr(i, n)).size() != n + 2) return true;
    i += n;
  }
  return false;
}

void AppendTextValue(std::string* out, std::string_view s) {
  if (NeedsQuoting(s)) {
    out->append(Quote(s));
  } else {
    out->append(s);
  }
}

void AppendTextAttrValue(std::string* out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kString:
    case Value::Kind::kJson: AppendTextValue(out, v.str()); return;
    // A kNumber's text is appended without the quoting check that kString and kJson values get.
    case Value::Kind::kNumber: out->append(v.str()); return;
    case Value::Kind::kInt: out->append(std::to_string(v.int_value())); return;
    case Value::Kind::kUint: out->append(std::to_string(v.uint_value())); return;
    case Value::Kind::kFloat: AppendFloat(out, v.float_value(), FloatStyle::kGeneral); return;
    case Value::Kind::kBool: out->append(v.bool_value() ? "true" : "false"); return;
    case Value::Kind::kDuration: AppendDuration(out, v.duration()); return;
    case Value::Kind::kTime: AppendRfc3339(out, v.time(), CachedLocalOffset(v.time()), Fraction::kMillis); return;
  }
}

}  // namespace

void AppendJsonLine(std::string* out, const Record& r) {
  // The line is sized once for the longest it can be, written through a
  // pointer, then cut to what was written.
  const std::string level = LevelName(r.level);
  // The 64 bytes cover the fixed text, which is 30 bytes of braces, keys and quotes; each
  // attribute adds 2 more for its comma and colon.
  size_t bound = 64 + kRfc3339Bound + level.size() + JsonStringBound(r.message.size());
  for (const auto& a : r.attrs) bound += 2 + JsonStringBound(a.key.size()) + JsonValueBound(a.value);
  char* p = Grow(out, bound);
  p = PutText(p, "{\"time\":\"");
  p = PutRfc3339(p, r.time, CachedLocalOffset(r.time), Fraction::kTrimmed);
  p = PutText(p, "\",\"level\":\"");
  p = PutText(p, level);
  p = PutText(p, "\",\"msg\":");
  p = PutJsonString(p, r.message, false);
  for (const auto& a : r.attrs) {
    *p++ = ',';
    p = PutJsonString(p, a.key, false);
    *p++ = ':';
    p = PutJsonValue(p, a.value, false);
  }
  p = PutText(p, "}\n");
  CutAt(out, p);
}

void AppendTextLine(std::string* out, const Record& r) {
  out->append("time=");
  AppendRfc3339(out, r.time, CachedLocalOffset(r.time), Fraction::kMillis);
  out->append(" level=");
  out->append(LevelName(r.level));
  out->append(" msg=");
  AppendTextValue(out, r.message);
  for (const auto& a : r.attrs) {
    out->push_back(' ');
    AppendTextValue(out, a.key);
    out->push_back('=');
    AppendTextAttrValue(out, a.value);
  }
  out->push_back('\n');
}

bool WriteAll(int fd, std::string_view data) { return platform::WriteStream(fd, data); }

bool ConsoleHandler::Format(const Record& record, std::string* out) const {
  // Returning before any append leaves the buffer untouched for a dropped record.
  if (record.level < min_) return false;
  if (format_ == ConsoleFormat::kJson) {
    AppendJsonLine(out, record);
  } else {
    AppendTextLine(out, record);
  }
  return true;
}

// WriteAll's result is discarded, so a failed write never reaches the logger.
void ConsoleHandler::Write(std::string_view lines) { (void)WriteAll(fd_, lines); }

void ConsoleHandler::Handle(const Record& record) {
  // One buffer per thread keeps its memory between lines; it is never
  // shared, so no lock is needed.
  std::string& line = platform::PerThread<std::string, ConsoleLine>();
  line.clear();
  if (Format(record, &line)) Write(line);
  // A buffer grown past 64 KiB by one long line is released, so that memory does not stay held by
  // the thread.
  if (line.capacity() > 64 * 1024) std::string().swap(line);
}

std::shared_ptr<Handler> NewConsoleHandler(ConsoleFormat format, int fd, Level min) {
  return std::make_shared<ConsoleHandler>(format, fd, min);
}

}  // namespace tb::log
