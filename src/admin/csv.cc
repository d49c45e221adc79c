/*
 * Exports the activity log as CSV: a header row, then one record per entry holding the time,
 * level, event, one cell per named column and the remaining attributes as a JSON object. Every
 * cell is first made inert against formulas and then quoted where needed. writeCSV hands records
 * to the body writer in pieces, and exportLogs defers that writing to a stream callback that holds
 * its own reference to the log buffer.
 */
#include "admin/csv.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "admin/handler.h"
#include "log/encode.h"
#include "platform/time.h"

namespace tb::admin {

namespace {

// The buffer is sent once it reaches 64 KiB, so a piece can exceed this by one record.
constexpr size_t kChunk = 64 << 10;

bool isColumn(std::string_view key) {
  return std::find(csvColumns.begin(), csvColumns.end(), key) != csvColumns.end();
}

// Inerting comes before quoting, so a leading apostrophe ends up inside the quotes.
void appendCell(std::string* out, std::string_view text, bool first) {
  if (!first) out->push_back(',');
  appendField(out, inertCell(text));
}

// The attributes no column names, as one compact JSON object with sorted
// keys (an entry keeps its attributes sorted), or empty.
std::string otherJson(const logbuf::Entry& e) {
  std::vector<log::Attr> rest;
  for (const log::Attr& a : e.Attrs) {
    if (!isColumn(a.key)) rest.push_back(a);
  }
  if (rest.empty()) return {};
  logbuf::Entry only;
  only.Attrs = logbuf::Attrs::FromLogged(std::move(rest));
  std::string j;
  logbuf::AppendJson(&j, only);
  // The object under "attrs" is the last member of the entry's form; what
  // comes before it holds no unescaped quotes of its own.
  constexpr std::string_view kKey = ",\"attrs\":";
  size_t at = j.find(kKey);
  // Keeps what follows the key and drops the final character, the entry object's closing brace.
  // For example, {...,"attrs":{"a":1}} yields {"a":1}.
  if (at == std::string::npos || j.size() < at + kKey.size() + 1) return {};
  return j.substr(at + kKey.size(), j.size() - at - kKey.size() - 1);
}

}  // namespace

// A field starting with = + - @, tab or CR gets a leading apostrophe, so a spreadsheet shows it as
// text; "-5" becomes "'-5".
std::string inertCell(std::string_view field) {
  if (!field.empty()) {
    switch (field.front()) {
      case '=':
      case '+':
      case '-':
      case '@':
      case '\t':
      case '\r':
        return "'" + std::string(field);
      default:
        break;
    }
  }
  return std::string(field);
}

// Quotes a field that holds a comma, a quote, CR or LF, or that starts with a blank, and doubles
// any inner quotes: a"b becomes "a""b".
void appendField(std::string* out, std::string_view f) {
  bool quote = f.find_first_of(",\"\r\n") != std::string_view::npos ||
               (!f.empty() && (f.front() == ' ' || f.front() == '\t' || f.front() == '\r' || f.front() == '\n' ||
                               f.front() == '\v' || f.front() == '\f'));
  if (!quote) {
    out->append(f);
    return;
  }
  out->push_back('"');
  for (char c : f) {
    if (c == '"') out->push_back('"');
    out->push_back(c);
  }
  out->push_back('"');
}

// The column order here must match the cell order in appendRecord.
std::string csvHeader() {
  std::string h = "time,level,event";
  for (std::string_view c : csvColumns) h += "," + std::string(c);
  return h + ",other\n";
}

void appendRecord(std::string* out, const logbuf::Entry& e) {
  std::string time;
  log::AppendRfc3339(&time, e.Time.time, e.Time.offset, Fraction::kNone);
  appendCell(out, time, true);
  appendCell(out, e.Level, false);
  appendCell(out, e.Event, false);
  for (std::string_view c : csvColumns) {
    // A missing attribute gives an empty cell.
    const log::Value* v = e.Find(c);
    appendCell(out, v == nullptr ? std::string() : log::ValueText(*v), false);
  }
  appendCell(out, otherJson(e), false);
  out->push_back('\n');
}

// An error returned from the callback stops Each. The gone flag keeps the final flush from calling
// a writer that has already failed. A failure of the final flush reports kClosed; otherwise the
// result is Each's error.
Error writeCSV(const logbuf::Buffer& logs, const BodyWriter& w) {
  std::string buf = csvHeader();
  buf.reserve(kChunk + 4096);
  bool gone = false;
  Error err = logs.Each([&](const logbuf::Entry& e) -> Error {
    appendRecord(&buf, e);
    if (buf.size() >= kChunk) {
      if (!w(buf)) {
        gone = true;
        return Error::New(ErrorKind::kClosed, "the client has gone");
      }
      buf.clear();
    }
    return {};
  });
  if (!gone && !buf.empty() && !w(buf)) return Error::New(ErrorKind::kClosed, "the client has gone");
  return err;
}

// Builds the name from the local time, using the platform's offset and truncating to whole
// seconds: a year of four digits, then month, day, hour, minute and second of two digits each.
std::string logFileName(SysTime t) {
  int off = platform::LocalOffset(t);
  auto local = std::chrono::floor<std::chrono::seconds>(t) + std::chrono::seconds(off);
  auto day = std::chrono::floor<std::chrono::days>(local);
  std::chrono::year_month_day ymd{day};
  std::chrono::hh_mm_ss hms{local - day};
  char name[64];
  std::snprintf(name, sizeof name, "tarnbay-log-%04d%02u%02u-%02ld%02ld%02ld.csv", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<long>(hms.hours().count()), static_cast<long>(hms.minutes().count()),
                static_cast<long>(hms.seconds().count()));
  return name;
}

void Handler::exportLogs(const call&, Answer* ans) {
  ans->status = 200;
  ans->Set("Content-Type", "text/csv; charset=utf-8");
  ans->Set("Content-Disposition", "attachment; filename=\"" + logFileName(now()) + "\"");
  // The copied shared_ptr keeps the buffer alive for the stream, even if logs_ is replaced
  // meanwhile.
  std::shared_ptr<logbuf::Buffer> logs = logs_;
  // Once the answer has begun an error can no longer be reported: the
  // download simply ends.
  ans->stream = [logs](const BodyWriter& w) { (void)writeCSV(*logs, w); };
}

}  // namespace tb::admin
