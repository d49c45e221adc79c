// The structured logger: every noteworthy happening is one record with a
// time, a level, a message (the event name) and attributes in order.
//
// A Logger is a cheap value (a handler plus attributes it adds to every
// record); copy it freely. Logging is synchronous: Log returns after the
// handler has taken the record. Handlers must be thread-safe; records from
// many threads may arrive at once.
#ifndef TB_LOG_LOG_H_
#define TB_LOG_LOG_H_

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/timefmt.h"

namespace tb::log {

enum class Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// "DEBUG", "INFO", "WARN", "ERROR" (other values as "INFO+2" and so on).
std::string LevelName(Level level);

class Value {
 public:
  // kNumber is a JSON number kept as its exact decimal text and kJson any
  // other JSON value (null, an array, an object) kept as compact JSON text;
  // both appear only in entries read back from activity log files, so that
  // writing them again gives the same text.
  enum class Kind { kString, kInt, kUint, kFloat, kBool, kDuration, kTime, kNumber, kJson };

  Value() = default;
  static Value String(std::string v) { Value x; x.kind_ = Kind::kString; x.s_ = std::move(v); return x; }
  static Value Int(int64_t v) { Value x; x.kind_ = Kind::kInt; x.i_ = v; return x; }
  static Value Uint(uint64_t v) { Value x; x.kind_ = Kind::kUint; x.u_ = v; return x; }
  static Value Float(double v) { Value x; x.kind_ = Kind::kFloat; x.f_ = v; return x; }
  static Value Bool(bool v) { Value x; x.kind_ = Kind::kBool; x.i_ = v ? 1 : 0; return x; }
  static Value Duration(std::chrono::nanoseconds v) { Value x; x.kind_ = Kind::kDuration; x.i_ = v.count(); return x; }
  static Value Time(SysTime v) { Value x; x.kind_ = Kind::kTime; x.i_ = v.time_since_epoch().count(); return x; }
  // REQUIRES: text is a valid JSON number.
  static Value Number(std::string text) { Value x; x.kind_ = Kind::kNumber; x.s_ = std::move(text); return x; }
  // REQUIRES: text is valid, compact JSON.
  static Value Json(std::string text) { Value x; x.kind_ = Kind::kJson; x.s_ = std::move(text); return x; }

  Kind kind() const { return kind_; }
  // The text of kString, the decimal text of kNumber, the JSON of kJson.
  const std::string& str() const { return s_; }
  int64_t int_value() const { return i_; }
  uint64_t uint_value() const { return u_; }
  double float_value() const { return f_; }
  bool bool_value() const { return i_ != 0; }
  std::chrono::nanoseconds duration() const { return std::chrono::nanoseconds(i_); }
  SysTime time() const { return SysTime(std::chrono::nanoseconds(i_)); }

 private:
  Kind kind_ = Kind::kString;
  std::string s_;
  union {
    int64_t i_ = 0;
    uint64_t u_;
    double f_;
  };
};

struct Attr {
  std::string key;
  Value value;
};

inline Attr Str(std::string key, std::string v) { return {std::move(key), Value::String(std::move(v))}; }
inline Attr Int(std::string key, int64_t v) { return {std::move(key), Value::Int(v)}; }
inline Attr Uint(std::string key, uint64_t v) { return {std::move(key), Value::Uint(v)}; }
inline Attr Float(std::string key, double v) { return {std::move(key), Value::Float(v)}; }
inline Attr Bool(std::string key, bool v) { return {std::move(key), Value::Bool(v)}; }
inline Attr Dur(std::string key, std::chrono::nanoseconds v) { return {std::move(key), Value::Duration(v)}; }
inline Attr Time(std::string key, SysTime v) { return {std::move(key), Value::Time(v)}; }

// A named happening and the level it is logged at. The program's events
// are listed in log/events.h; records of other names are the FTP engine's
// own messages.
struct Event {
  std::string_view name;
  Level level;
};

struct Record {
  SysTime time{};
  Level level = Level::kInfo;
  std::string message;
  std::vector<Attr> attrs;
};

class Handler {
 public:
  virtual ~Handler() = default;
  // Whether records of this level would be kept at all.
  virtual bool Enabled(Level level) const { return level >= Level::kInfo; }
  // Takes one record. Must be thread-safe.
  virtual void Handle(const Record& record) = 0;
};

class Logger {
 public:
  // A logger that discards everything.
  Logger();
  explicit Logger(std::shared_ptr<Handler> handler);

  // A logger that adds these attributes, before the record's own, to every
  // record.
  Logger With(std::vector<Attr> attrs) const;

  void Log(Level level, std::string_view message, std::initializer_list<Attr> attrs = {}) const;
  void Log(Level level, std::string_view message, std::vector<Attr> attrs) const;
  // Logs an event (log/events.h) at its level.
  void Log(const Event& e, std::initializer_list<Attr> attrs = {}) const { Log(e.level, e.name, attrs); }
  void Log(const Event& e, std::vector<Attr> attrs) const { Log(e.level, e.name, std::move(attrs)); }
  void Debug(std::string_view m, std::initializer_list<Attr> a = {}) const { Log(Level::kDebug, m, a); }
  void Info(std::string_view m, std::initializer_list<Attr> a = {}) const { Log(Level::kInfo, m, a); }
  void Warn(std::string_view m, std::initializer_list<Attr> a = {}) const { Log(Level::kWarn, m, a); }
  void Error(std::string_view m, std::initializer_list<Attr> a = {}) const { Log(Level::kError, m, a); }

  bool Enabled(Level level) const { return handler_->Enabled(level); }
  const std::shared_ptr<Handler>& handler() const { return handler_; }
  const std::vector<Attr>& attrs() const { return *attrs_; }

 private:
  std::shared_ptr<Handler> handler_;
  std::shared_ptr<const std::vector<Attr>> attrs_;
};

// Drops every record.
class DiscardHandler : public Handler {
 public:
  bool Enabled(Level) const override { return false; }
  void Handle(const Record&) override {}
};

// Keeps every record of level `min` or above in memory; for tests and tools.
class CaptureHandler : public Handler {
 public:
  explicit CaptureHandler(Level min = Level::kDebug) : min_(min) {}
  bool Enabled(Level level) const override { return level >= min_; }
  void Handle(const Record& record) override;
  std::vector<Record> Records() const;
  // Messages (event names) in order.
  std::vector<std::string> Messages() const;
  // The first record with this message, or nullptr. The pointer stays
  // valid while other records arrive, until Clear.
  const Record* Find(std::string_view message) const;
  size_t Count(std::string_view message) const;
  void Clear();

 private:
  Level min_;
  mutable std::mutex mu_;
  std::deque<Record> records_;  // a deque: Find's pointers outlive appends
};

// The value of an attribute as plain text: strings as they are, numbers in
// decimal (kNumber as its text), truth values as true or false, durations as
// "1.5s", times in RFC 3339 local time, kJson as its JSON text.
std::string ValueText(const Value& v);
// The attribute's value, or nullptr.
const Value* FindAttr(const Record& r, std::string_view key);

}  // namespace tb::log

#endif  // TB_LOG_LOG_H_
