/*
 * Reads numeric and text attributes out of log entries and keeps the lock-guarded transfer totals.
 * attrInt and attrString each convert one attribute, falling back to 0 or "". fileEventOf builds a
 * FileEvent from them. counters::count uses attrInt for byte counts and updates the totals under
 * mu_, which reset and get also take.
 */
#include "core/stats.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "log/events.h"

namespace tb::core {

namespace {

int64_t truncated(double d) {
  // Values outside the range (and NaN) have no integer form: count them as 0.
  if (!(d > -9223372036854775808.0 && d < 9223372036854775808.0)) return 0;
  return static_cast<int64_t>(std::trunc(d));
}

// Sums wrap like the counters of the rest of the system instead of
// overflowing.
int64_t add(int64_t a, int64_t b) {
  // The addition is done unsigned because signed overflow is undefined. For example, INT64_MAX + 1
  // gives INT64_MIN.
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

}  // namespace

bool isFileEvent(std::string_view event) {
  using namespace log::events;
  return event == kUpload.name || event == kDownload.name || event == kDelete.name || event == kRename.name ||
         event == kMkdir.name;
}

int64_t attrInt(const logbuf::Attrs& attrs, std::string_view key) {
  const log::Value* v = attrs.Find(key);
  if (v == nullptr) return 0;
  switch (v->kind()) {
    case log::Value::Kind::kInt:
      return v->int_value();
    case log::Value::Kind::kUint:
      // Values above INT64_MAX come out negative; 2^64-1 gives -1.
      return static_cast<int64_t>(v->uint_value());
    case log::Value::Kind::kFloat:
      return truncated(v->float_value());
    case log::Value::Kind::kNumber: {
      const std::string& s = v->str();
      int64_t i = 0;
      // The integer parse comes first so that "42" stays exact. "42.9" stops before the end, fails
      // this check and falls to the double parse, giving 42. "99999999999999999999" overflows,
      // parses as about 1e20 and truncates to 0. "42abc" fails both parses and gives 0.
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), i);
      if (ec == std::errc() && p == s.data() + s.size()) return i;
      double d = 0;
      auto [q, ec2] = std::from_chars(s.data(), s.data() + s.size(), d);
      if (ec2 == std::errc() && q == s.data() + s.size()) return truncated(d);
      return 0;
    }
    default:
      return 0;
  }
}

std::string attrString(const logbuf::Attrs& attrs, std::string_view key) {
  const log::Value* v = attrs.Find(key);
  if (v == nullptr || v->kind() != log::Value::Kind::kString) return "";
  return v->str();
}

FileEvent fileEventOf(const logbuf::Entry& e) {
  FileEvent f;
  f.Time = e.Time;
  f.Event = e.Event;
  f.Protocol = attrString(e.Attrs, "proto");
  f.User = attrString(e.Attrs, "user");
  f.Path = attrString(e.Attrs, "path");
  f.Target = attrString(e.Attrs, "target");
  f.Bytes = attrInt(e.Attrs, "bytes");
  return f;
}

void counters::count(const logbuf::Entry& e) {
  const std::string& ev = e.Event;
  if (ev == log::events::kUpload.name) {
    // The attribute is read before the lock, so the critical section holds only the update.
    int64_t n = attrInt(e.Attrs, "bytes");
    std::lock_guard lock(mu_);
    ++st_.Uploads;
    st_.BytesUp = add(st_.BytesUp, n);
  } else if (ev == log::events::kDownload.name) {
    int64_t n = attrInt(e.Attrs, "bytes");
    std::lock_guard lock(mu_);
    ++st_.Downloads;
    st_.BytesDown = add(st_.BytesDown, n);
  } else if (ev == log::events::kUploadFailed.name || ev == log::events::kDownloadFailed.name) {
    std::lock_guard lock(mu_);
    // A failed transfer adds to Failures only; its bytes are not counted.
    ++st_.Failures;
  }
}

void counters::reset() {
  std::lock_guard lock(mu_);
  // Every field goes back to its default, Since included.
  st_ = Stats{};
}

Stats counters::get() const {
  std::lock_guard lock(mu_);
  return st_;
}

}  // namespace tb::core
