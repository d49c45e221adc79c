#include "log/log.h"

#include <cstdio>

#include "log/encode.h"

namespace tb::log {

std::string LevelName(Level level) {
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

// A record stamped now, holding the logger's carried attributes and room for
// `extra` more.
Record NewRecord(Level level, std::string_view message, const std::vector<Attr>& carried, size_t extra) {
  Record r;
  r.time = Now();
  r.level = level;
  r.message = message;
  r.attrs.reserve(carried.size() + extra);
  r.attrs.insert(r.attrs.end(), carried.begin(), carried.end());
  return r;
}

}  // namespace

void Logger::Log(Level level, std::string_view message, std::initializer_list<Attr> attrs) const {
  if (!handler_->Enabled(level)) return;
  Record r = NewRecord(level, message, *attrs_, attrs.size());
  r.attrs.insert(r.attrs.end(), attrs.begin(), attrs.end());
  handler_->Handle(r);
}

void Logger::Log(Level level, std::string_view message, std::vector<Attr> attrs) const {
  if (!handler_->Enabled(level)) return;
  Record r = NewRecord(level, message, *attrs_, attrs.size());
  for (auto& a : attrs) r.attrs.push_back(std::move(a));
  handler_->Handle(r);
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
    case Value::Kind::kTime: return FormatLocal(v.time());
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
