#include "log/log.h"

#include <algorithm>
#include <cstdio>

#include "log/encode.h"
#include "platform/per_thread.h"
#include "platform/time.h"

namespace tb::log {

std::string LevelName(Level level) {
  switch (level) {
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
  }
  const int v = static_cast<int>(level);
  auto with = [](const char* base, int delta) {
    return delta == 0 ? std::string(base) : std::string(base) + (delta > 0 ? "+" : "") + std::to_string(delta);
  };
  if (v < 0) return with("DEBUG", v + 4);
  if (v < 4) return with("INFO", v);
  if (v < 8) return with("WARN", v - 4);
  return with("ERROR", v - 8);
}

Logger::Logger() : Logger(std::make_shared<DiscardHandler>()) {}

Logger::Logger(std::shared_ptr<Handler> handler)
    : handler_(std::move(handler)), attrs_(std::make_shared<const std::vector<Attr>>()) {
  if (!handler_) handler_ = std::make_shared<DiscardHandler>();
}

Logger Logger::With(std::vector<Attr> attrs) const {
  Logger l = *this;
  auto merged = std::make_shared<std::vector<Attr>>(*attrs_);
  for (auto& a : attrs) merged->push_back(std::move(a));
  l.attrs_ = std::move(merged);
  return l;
}

namespace {

// Strings the reused record may keep between events; beyond this it lets its
// memory go, so one huge event does not stay resident in every thread.
constexpr size_t kKeepBytes = 16 * 1024;

// The record a thread builds its events in. It is reused, so the attribute
// strings keep their memory from one event to the next and logging allocates
// nothing of its own once a thread has logged events of those sizes; the
// attributes a shorter event does not need wait in `spare`, memory and all.
// A handler that logs while the thread's record is in use (a filter in front
// of another logger) gets a fresh record instead.
struct Scratch {
  Record record;
  std::vector<Attr> spare;
  bool busy = false;
};

// Makes r hold the carried attributes and room for `extra` more, copying
// into the strings r already has.
void Prepare(Record& r, std::vector<Attr>& spare, Level level, std::string_view message,
             const std::vector<Attr>& carried, size_t extra) {
  r.time = Now();
  r.level = level;
  r.message.assign(message);
  const size_t n = carried.size() + extra;
  for (; r.attrs.size() > n; r.attrs.pop_back()) spare.push_back(std::move(r.attrs.back()));
  for (; r.attrs.size() < n && !spare.empty(); spare.pop_back()) r.attrs.push_back(std::move(spare.back()));
  r.attrs.resize(n);
  std::copy(carried.begin(), carried.end(), r.attrs.begin());
}

// Stamps a record, lets fill write the record's own attributes after the
// carried ones, and hands it to h.
template <typename Fill>
void Emit(Handler& h, Level level, std::string_view message, const std::vector<Attr>& carried, size_t extra,
          Fill fill) {
  Scratch& scratch = platform::PerThread<Scratch>();
  if (scratch.busy) {
    Record r;
    std::vector<Attr> spare;
    Prepare(r, spare, level, message, carried, extra);
    fill(r.attrs.data() + carried.size());
    h.Handle(r);
    return;
  }
  struct Release {
    Scratch& s;
    ~Release() {
      size_t held = s.record.message.capacity();
      for (const auto& a : s.record.attrs) held += a.key.capacity() + a.value.str().capacity();
      for (const auto& a : s.spare) held += a.key.capacity() + a.value.str().capacity();
      if (held > kKeepBytes) {
        std::vector<Attr>().swap(s.record.attrs);
        std::vector<Attr>().swap(s.spare);
        std::string().swap(s.record.message);
      }
      s.busy = false;
    }
  } release{scratch};
  scratch.busy = true;
  Record& r = scratch.record;
  Prepare(r, scratch.spare, level, message, carried, extra);
  fill(r.attrs.data() + carried.size());
  h.Handle(r);
}

}  // namespace

void Logger::Log(Level level, std::string_view message, std::initializer_list<Attr> attrs) const {
  if (!handler_->Enabled(level)) return;
  Emit(*handler_, level, message, *attrs_, attrs.size(), [&](Attr* out) { std::copy(attrs.begin(), attrs.end(), out); });
}

void Logger::Log(Level level, std::string_view message, std::vector<Attr> attrs) const {
  if (!handler_->Enabled(level)) return;
  Emit(*handler_, level, message, *attrs_, attrs.size(), [&](Attr* out) { std::move(attrs.begin(), attrs.end(), out); });
}

void CaptureHandler::Handle(const Record& record) {
  if (record.level < min_) return;
  std::lock_guard lock(mu_);
  records_.push_back(record);
}

std::vector<Record> CaptureHandler::Records() const {
  std::lock_guard lock(mu_);
  return {records_.begin(), records_.end()};
}

std::vector<std::string> CaptureHandler::Messages() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& r : records_) out.push_back(r.message);
  return out;
}

const Record* CaptureHandler::Find(std::string_view message) const {
  std::lock_guard lock(mu_);
  for (const auto& r : records_) {
    if (r.message == message) return &r;
  }
  return nullptr;
}

size_t CaptureHandler::Count(std::string_view message) const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& r : records_) n += r.message == message;
  return n;
}

void CaptureHandler::Clear() {
  std::lock_guard lock(mu_);
  records_.clear();
}

std::string ValueText(const Value& v) {
  std::string out;
  switch (v.kind()) {
    case Value::Kind::kString:
    case Value::Kind::kNumber:
    case Value::Kind::kJson:
      return v.str();
    case Value::Kind::kInt: return std::to_string(v.int_value());
    case Value::Kind::kUint: return std::to_string(v.uint_value());
    case Value::Kind::kFloat: AppendFloat(&out, v.float_value(), FloatStyle::kGeneral); return out;
    case Value::Kind::kBool: return v.bool_value() ? "true" : "false";
    case Value::Kind::kDuration: AppendDuration(&out, v.duration()); return out;
    case Value::Kind::kTime: return platform::FormatLocal(v.time());
  }
  return out;
}

const Value* FindAttr(const Record& r, std::string_view key) {
  for (const auto& a : r.attrs) {
    if (a.key == key) return &a.value;
  }
  return nullptr;
}

}  // namespace tb::log
