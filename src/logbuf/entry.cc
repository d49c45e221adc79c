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
// last, in one allocation shared with its reference count; take(i) gives
// attribute i (a copy or a move) for the result.
template <typename Take>
std::shared_ptr<log::Attr[]> SortedUnique(const log::Attr* attrs, size_t count, Take take, size_t* size) {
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
  auto less = [&](uint32_t a, uint32_t b) { return attrs[a].key < attrs[b].key; };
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
    sorted[w++] = take(order[i]);
  }
  *size = w;
  return sorted;
}

}  // namespace

Attrs Attrs::FromLogged(std::vector<log::Attr> attrs) {
  Attrs out;
  if (attrs.empty()) return out;
  out.list_ = SortedUnique(attrs.data(), attrs.size(), [&](uint32_t i) { return std::move(attrs[i]); }, &out.size_);
  return out;
}

Attrs Attrs::FromLogged(std::span<const log::Attr> attrs) {
  Attrs out;
  if (attrs.empty()) return out;
  out.list_ = SortedUnique(attrs.data(), attrs.size(), [&](uint32_t i) { return attrs[i]; }, &out.size_);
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

namespace {

void AppendValue(std::string* out, const log::Value& v) {
  using K = log::Value::Kind;
  switch (v.kind()) {
    case K::kString: log::AppendJsonString(out, v.str(), true); return;
    case K::kInt: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.int_value());
      out->append(buf, r.ptr);
      return;
    }
    case K::kUint: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.uint_value());
      out->append(buf, r.ptr);
      return;
    }
    case K::kFloat:
      if (log::NotFinite(v.float_value())) {
        // JSON has no NaN or infinity; keep the value readable as text.
        std::string text;
        log::AppendFloat(&text, v.float_value(), log::FloatStyle::kJson);
        log::AppendJsonString(out, text, true);
      } else {
        log::AppendFloat(out, v.float_value(), log::FloatStyle::kJson);
      }
      return;
    case K::kBool: out->append(v.bool_value() ? "true" : "false"); return;
    case K::kDuration: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.int_value());
      out->append(buf, r.ptr);
      return;
    }
    case K::kTime:
      out->push_back('"');
      log::AppendRfc3339(out, v.time(), log::CachedLocalOffset(v.time()), Fraction::kTrimmed);
      out->push_back('"');
      return;
    case K::kNumber:
    case K::kJson: out->append(v.str()); return;
  }
  out->append("null");
}

}  // namespace

void AppendJson(std::string* out, const Entry& e) {
  out->append("{\"id\":");
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, e.ID);
  out->append(buf, r.ptr);
  out->append(",\"time\":\"");
  log::AppendRfc3339(out, e.Time.time, e.Time.offset, Fraction::kTrimmed);
  out->append("\",\"level\":");
  log::AppendJsonString(out, e.Level, true);
  out->append(",\"event\":");
  log::AppendJsonString(out, e.Event, true);
  if (!e.Attrs.empty()) {
    out->append(",\"attrs\":{");
    bool first = true;
    for (const auto& a : e.Attrs) {
      if (!first) out->push_back(',');
      first = false;
      log::AppendJsonString(out, a.key, true);
      out->push_back(':');
      AppendValue(out, a.value);
    }
    out->push_back('}');
  }
  out->push_back('}');
}

std::string ToJson(const Entry& e) {
  std::string out;
  out.reserve(160);
  AppendJson(&out, e);
  return out;
}

}  // namespace tb::logbuf
