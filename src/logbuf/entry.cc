#include "logbuf/entry.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include "log/encode.h"

namespace tb::logbuf {

namespace {

// The attributes attrs[0..n) in ascending key order, of equal keys only the
// last, in one allocation shared with its reference count; put(dst, i)
// assigns attribute i (a copy or a move) to an element of the result.
template <typename Put>
std::shared_ptr<log::Attr[]> SortedUnique(const log::Attr* attrs, size_t count, Put put, size_t* size) {
  // Order positions rather than the attributes themselves (each is large):
  // stable, so that of equal keys the later one stays last. Records carry a
  // handful of attributes, for which insertion sort is fastest.
  constexpr size_t kSmall = 16;
  std::array<uint32_t, kSmall> small;
  std::vector<uint32_t> large;
  uint32_t* order = small.data();
  if (count > kSmall) {
    large.resize(count);
    order = large.data();
  }
  const auto n = static_cast<uint32_t>(count);
  for (uint32_t i = 0; i < n; ++i) order[i] = i;
  auto less = [&](uint32_t a, uint32_t b) { return std::string_view(attrs[a].key) < std::string_view(attrs[b].key); };
  if (n <= kSmall) {
    for (uint32_t i = 1; i < n; ++i) {
      const uint32_t x = order[i];
      uint32_t j = i;
      for (; j > 0 && less(x, order[j - 1]); --j) order[j] = order[j - 1];
      order[j] = x;
    }
  } else {
    std::stable_sort(order, order + n, less);
  }
  uint32_t unique = 0;
  for (uint32_t i = 0; i < n; ++i) unique += i + 1 == n || attrs[order[i + 1]].key != attrs[order[i]].key;
  auto sorted = std::make_shared<log::Attr[]>(unique);
  size_t w = 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (i + 1 < n && attrs[order[i + 1]].key == attrs[order[i]].key) continue;
    put(sorted[w++], order[i]);
  }
  *size = w;
  return sorted;
}

}  // namespace

Attrs Attrs::FromLogged(std::vector<log::Attr> attrs) {
  Attrs out;
  if (attrs.empty()) return out;
  out.list_ = SortedUnique(
      attrs.data(), attrs.size(), [&](log::Attr& dst, uint32_t i) { dst = std::move(attrs[i]); }, &out.size_);
  return out;
}

Attrs Attrs::FromLogged(std::span<const log::Attr> attrs) {
  Attrs out;
  if (attrs.empty()) return out;
  out.list_ = SortedUnique(attrs.data(), attrs.size(), [&](log::Attr& dst, uint32_t i) { dst = attrs[i]; }, &out.size_);
  return out;
}

const log::Value* Attrs::Find(std::string_view key) const {
  const log::Attr* it = std::lower_bound(
      begin(), end(), key, [](const log::Attr& a, std::string_view k) { return std::string_view(a.key) < k; });
  if (it == end() || it->key != key) return nullptr;
  return &it->value;
}

std::string Entry::String(std::string_view key) const {
  const log::Value* v = Find(key);
  if (v == nullptr || v->kind() != log::Value::Kind::kString) return {};
  return v->str();
}

int64_t Entry::Int(std::string_view key) const {
  const log::Value* v = Find(key);
  if (v == nullptr) return 0;
  constexpr auto kMax = std::numeric_limits<int64_t>::max();
  switch (v->kind()) {
    case log::Value::Kind::kInt: return v->int_value();
    case log::Value::Kind::kUint: return v->uint_value() > static_cast<uint64_t>(kMax) ? 0 : static_cast<int64_t>(v->uint_value());
    case log::Value::Kind::kFloat: {
      const double f = std::trunc(v->float_value());
      if (!(f >= -9.2e18 && f <= 9.2e18)) return 0;
      return static_cast<int64_t>(f);
    }
    case log::Value::Kind::kNumber: {
      const std::string& s = v->str();
      int64_t n = 0;
      const auto r = std::from_chars(s.data(), s.data() + s.size(), n);
      if (r.ec == std::errc() && r.ptr == s.data() + s.size()) return n;
      if (r.ec == std::errc::result_out_of_range) return 0;
      double f = 0;
      const auto rf = std::from_chars(s.data(), s.data() + s.size(), f);
      if (rf.ec != std::errc() || rf.ptr != s.data() + s.size()) return 0;
      f = std::trunc(f);
      if (!(f >= -9.2e18 && f <= 9.2e18)) return 0;
      return static_cast<int64_t>(f);
    }
    default: return 0;
  }
}

void AppendJson(std::string* out, const Entry& e) {
  // The line is sized once for the longest it can be, written through a
  // pointer, then cut to what was written.
  size_t bound = 96 + log::kRfc3339Bound + log::JsonStringBound(e.Level.size()) + log::JsonStringBound(e.Event.size());
  for (const auto& a : e.Attrs) bound += 2 + log::JsonStringBound(a.key.size()) + log::JsonValueBound(a.value);
  char* p = log::Grow(out, bound);
  p = log::PutText(p, "{\"id\":");
  p = std::to_chars(p, p + 24, e.ID).ptr;
  p = log::PutText(p, ",\"time\":\"");
  p = log::PutRfc3339(p, e.Time.time, e.Time.offset, Fraction::kTrimmed);
  p = log::PutText(p, "\",\"level\":");
  p = log::PutJsonString(p, e.Level, true);
  p = log::PutText(p, ",\"event\":");
  p = log::PutJsonString(p, e.Event, true);
  if (!e.Attrs.empty()) {
    p = log::PutText(p, ",\"attrs\":{");
    bool first = true;
    for (const auto& a : e.Attrs) {
      if (!first) *p++ = ',';
      first = false;
      p = log::PutJsonString(p, a.key, true);
      *p++ = ':';
      p = log::PutJsonValue(p, a.value, true);
    }
    *p++ = '}';
  }
  *p++ = '}';
  log::CutAt(out, p);
}

std::string ToJson(const Entry& e) {
  std::string out;
  out.reserve(160);
  AppendJson(&out, e);
  return out;
}

}  // namespace tb::logbuf
