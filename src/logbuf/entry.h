// Entry: one numbered record of the activity log, and its JSON form.
//
// The JSON form is one object with the keys "id", "time", "level", "event"
// and "attrs" (left out when there are no attributes), the attribute keys in
// ascending byte order. It is the line of a log file, the body of a webhook,
// the standard input of an event command and an element of the log API.
//
// Entries are values; the attribute list is immutable and shared between
// copies, so copying an entry is cheap and thread-safe.
#ifndef TB_LOGBUF_ENTRY_H_
#define TB_LOGBUF_ENTRY_H_

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"
#include "log/log.h"

namespace tb::logbuf {

// The attributes of an entry: unique keys in ascending byte order.
class Attrs {
 public:
  Attrs() = default;
  // From attributes in logged order; a later key replaces an earlier one.
  static Attrs FromLogged(std::vector<log::Attr> attrs);
  static Attrs FromLogged(std::span<const log::Attr> attrs);

  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  const log::Attr* begin() const { return list_.get(); }
  const log::Attr* end() const { return list_.get() + size_; }
  // The value under key, or nullptr.
  const log::Value* Find(std::string_view key) const;

 private:
  std::shared_ptr<const log::Attr[]> list_;
  size_t size_ = 0;
};

struct Entry {
  uint64_t ID = 0;
  Timestamp Time;     // with the offset it is shown in (local at logging)
  std::string Level;  // "INFO", "WARN", "ERROR"
  std::string Event;
  logbuf::Attrs Attrs;  // empty: the entry has no attributes

  // Reading attributes by name. Find gives nullptr for a missing key.
  const log::Value* Find(std::string_view key) const { return Attrs.Find(key); }
  // The value when it is text; empty for any other kind or a missing key.
  std::string String(std::string_view key) const;
  // An integer value (signed, unsigned, or a number read from a file with no
  // fraction) as a signed 64-bit integer, a floating-point value cut toward
  // zero; 0 for any other kind, a missing key or a value out of range.
  int64_t Int(std::string_view key) const;
};

// Appends the JSON form of the entry (no line feed).
void AppendJson(std::string* out, const Entry& e);
std::string ToJson(const Entry& e);

// Decodes one JSON object in the entry form. Unknown keys are ignored;
// numbers among the attributes keep their exact decimal text (Number
// values) and nested arrays, objects and null become compact Json values;
// invalid UTF-8 inside strings becomes U+FFFD. Fails (kInvalidArgument) on
// anything that is not one such object, an "id" that is not an unsigned
// 64-bit integer, or a "time" that is not RFC 3339. An empty event is not
// checked here.
Result<Entry> ParseEntry(std::string_view json);

}  // namespace tb::logbuf

#endif  // TB_LOGBUF_ENTRY_H_
