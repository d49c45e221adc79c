#include "log/encode.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "base/quote.h"
#include "base/timefmt.h"
#include "platform/time.h"

namespace tb::log {

namespace {

const char kHex[] = "0123456789abcdef";

// For each byte, whether the JSON string writer must look at it: escapes,
// and every byte of a multi-byte sequence (checked for valid UTF-8 and for
// U+2028/U+2029). The HTML table adds "<", ">" and "&".
constexpr auto MakeAttention(bool html) {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  for (int c = 0x80; c < 0x100; ++c) t[c] = true;
  t['"'] = t['\\'] = true;
  if (html) t['<'] = t['>'] = t['&'] = true;
  return t;
}
constexpr auto kAttention = MakeAttention(false);
constexpr auto kAttentionHtml = MakeAttention(true);

// Writes v in decimal into the end of buf[0..*w), at least width digits,
// moving *w back.
inline void PutDigits(char* buf, size_t* w, uint64_t v, int width) {
  int n = 0;
  do {
    buf[--*w] = static_cast<char>('0' + v % 10);
    v /= 10;
    ++n;
  } while (v != 0);
  for (; n < width; ++n) buf[--*w] = '0';
}

}  // namespace

namespace {

// Whether any of the eight bytes of w needs the string writer's attention
// (see MakeAttention); exact, with no false alarms.
bool WordNeedsAttention(uint64_t w, bool html) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  auto has_zero = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  auto has = [&](unsigned char c) { return has_zero(w ^ (kOnes * c)); };
  // Bytes below 0x20 or from 0x80 on.
  uint64_t hit = ((w - kOnes * 0x20) & ~w & kHigh) | (w & kHigh);
  hit |= has('"') | has('\\');
  if (html) hit |= has('<') | has('>') | has('&');
  return hit != 0;
}

}  // namespace

char* PutJsonString(char* p, std::string_view s, bool escape_html) {
  const auto& attention = escape_html ? kAttentionHtml : kAttention;
  *p++ = '"';
  size_t start = 0;  // beginning of the run of bytes copied as they are
  size_t i = 0;
  for (;;) {
    // Whole words of plain bytes first, then byte by byte up to the next
    // byte that needs a look.
    while (i + 8 <= s.size()) {
      uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      if (WordNeedsAttention(w, escape_html)) break;
      i += 8;
    }
    if (i < s.size() && s.size() - i < 8) {
      // The last few bytes, padded with plain ones.
      uint64_t w = 0x6161616161616161ull;
      std::memcpy(&w, s.data() + i, s.size() - i);
      if (!WordNeedsAttention(w, escape_html)) i = s.size();
    }
    while (i < s.size() && !attention[static_cast<unsigned char>(s[i])]) ++i;
    if (i >= s.size()) break;
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x80) {
      size_t n;
      const int r = DecodeRune(s, i, &n);
      if (r >= 0 && r != 0x2028 && r != 0x2029) {
        i += n;
        continue;
      }
      p = PutText(p, s.substr(start, i - start));
      if (r < 0) {
        p = PutText(p, "\\ufffd");
      } else {
        p = PutText(p, r == 0x2028 ? "\\u2028" : "\\u2029");
      }
      i += n;
      start = i;
      continue;
    }
    p = PutText(p, s.substr(start, i - start));
    *p++ = '\\';
    switch (b) {
      case '"': *p++ = '"'; break;
      case '\\': *p++ = '\\'; break;
      case '\n': *p++ = 'n'; break;
      case '\r': *p++ = 'r'; break;
      case '\t': *p++ = 't'; break;
      case '\b': *p++ = 'b'; break;
      case '\f': *p++ = 'f'; break;
      default:
        p = PutText(p, "u00");
        *p++ = kHex[b >> 4];
        *p++ = kHex[b & 15];
    }
    start = ++i;
  }
  p = PutText(p, s.substr(start));
  *p++ = '"';
  return p;
}

void AppendJsonString(std::string* out, std::string_view s, bool escape_html) {
  CutAt(out, PutJsonString(Grow(out, JsonStringBound(s.size())), s, escape_html));
}

namespace {

// Writes "2006-01-02T15:04:05" (19 characters) for a count of seconds since
// the epoch in the zone's own reckoning.
void WriteDateTime(char* dst, int64_t local_secs) {
  int64_t days = local_secs / 86400;
  int64_t sod = local_secs % 86400;
  if (sod < 0) {
    sod += 86400;
    --days;
  }
  int64_t y;
  unsigned mo, d;
  CivilFromDays(days, &y, &mo, &d);
  if (y < 0) y = 0;
  if (y > 9999) y = 9999;
  size_t w = 19;
  PutDigits(dst, &w, static_cast<uint64_t>(sod % 60), 2);
  dst[--w] = ':';
  PutDigits(dst, &w, static_cast<uint64_t>(sod / 60 % 60), 2);
  dst[--w] = ':';
  PutDigits(dst, &w, static_cast<uint64_t>(sod / 3600), 2);
  dst[--w] = 'T';
  PutDigits(dst, &w, d, 2);
  dst[--w] = '-';
  PutDigits(dst, &w, mo, 2);
  dst[--w] = '-';
  PutDigits(dst, &w, static_cast<uint64_t>(y), 4);
}

}  // namespace

char* PutRfc3339(char* p, SysTime t, int offset, Fraction fraction) {
  const int64_t total = t.time_since_epoch().count();
  int64_t secs = total / 1'000'000'000;
  int64_t ns = total % 1'000'000'000;
  if (ns < 0) {
    ns += 1'000'000'000;
    --secs;
  }
  const int64_t local = secs + offset;
  // Events come many to a second: the date and time of day are worked out
  // once per second per thread and copied after that.
  struct Cache {
    int64_t local = 0;
    bool valid = false;
    char text[19];
  };
  thread_local Cache cache;
  if (!cache.valid || cache.local != local) {
    WriteDateTime(cache.text, local);
    cache.local = local;
    cache.valid = true;
  }
  // The fraction and the zone are written backwards into the end of buf,
  // right after the cached date and time.
  char buf[24];
  size_t w = sizeof buf;
  if (offset == 0) {
    buf[--w] = 'Z';
  } else {
    const int a = offset < 0 ? -offset : offset;
    PutDigits(buf, &w, static_cast<uint64_t>(a / 60 % 60), 2);
    buf[--w] = ':';
    PutDigits(buf, &w, static_cast<uint64_t>(a / 3600), 2);
    buf[--w] = offset < 0 ? '-' : '+';
  }
  if (fraction == Fraction::kMillis) {
    PutDigits(buf, &w, static_cast<uint64_t>(ns / 1'000'000), 3);
    buf[--w] = '.';
  } else if (fraction == Fraction::kTrimmed && ns != 0) {
    int digits = 9;
    while (ns % 10 == 0) {
      ns /= 10;
      --digits;
    }
    PutDigits(buf, &w, static_cast<uint64_t>(ns), digits);
    buf[--w] = '.';
  }
  std::memcpy(p, cache.text, sizeof cache.text);
  p += sizeof cache.text;
  std::memcpy(p, buf + w, sizeof buf - w);
  return p + (sizeof buf - w);
}

void AppendRfc3339(std::string* out, SysTime t, int offset, Fraction fraction) {
  char buf[kRfc3339Bound];
  char* end = PutRfc3339(buf, t, offset, fraction);
  out->append(buf, static_cast<size_t>(end - buf));
}

int CachedLocalOffset(SysTime t) {
  const int64_t ns = t.time_since_epoch().count();
  const int64_t second = ns >= 0 ? ns / 1'000'000'000 : (ns + 1) / 1'000'000'000 - 1;
  struct Cache {
    int64_t second = 0;
    int offset = 0;
    bool valid = false;
  };
  thread_local Cache cache;
  if (!cache.valid || cache.second != second) {
    cache.offset = platform::LocalOffset(t);
    cache.second = second;
    cache.valid = true;
  }
  return cache.offset;
}

bool NotFinite(double v) { return std::isnan(v) || std::isinf(v); }

void AppendFloat(std::string* out, double v, FloatStyle style) {
  if (std::isnan(v)) {
    out->append("NaN");
    return;
  }
  if (std::isinf(v)) {
    out->append(v < 0 ? "-Inf" : "+Inf");
    return;
  }
  // The shortest digits that read back as v, in the form d.ddde±x.
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  const bool neg = !sci.empty() && sci[0] == '-';
  if (neg) sci.remove_prefix(1);
  const size_t e = sci.find('e');
  std::string_view mant = sci.substr(0, e);
  int exp = 0;
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exp);
  char digits[32];
  size_t nd = 0;
  for (char c : mant) {
    if (c != '.' && nd < sizeof digits) digits[nd++] = c;
  }
  const bool exp_form = style == FloatStyle::kJson ? (v != 0 && (exp < -6 || exp >= 21)) : (exp < -4 || exp >= 21);
  if (neg) out->push_back('-');
  if (exp_form) {
    out->push_back(digits[0]);
    if (nd > 1) {
      out->push_back('.');
      out->append(digits + 1, nd - 1);
    }
    out->push_back('e');
    out->push_back(exp < 0 ? '-' : '+');
    const int a = exp < 0 ? -exp : exp;
    char buf[8];
    size_t w = sizeof buf;
    PutDigits(buf, &w, static_cast<uint64_t>(a), style == FloatStyle::kJson && exp < 0 ? 1 : 2);
    out->append(buf + w, sizeof buf - w);
    return;
  }
  if (exp < 0) {
    out->append("0.");
    out->append(static_cast<size_t>(-exp - 1), '0');
    out->append(digits, nd);
    return;
  }
  const auto int_digits = static_cast<size_t>(exp) + 1;
  if (nd <= int_digits) {
    out->append(digits, nd);
    out->append(int_digits - nd, '0');
    return;
  }
  out->append(digits, int_digits);
  out->push_back('.');
  out->append(digits + int_digits, nd - int_digits);
}

void AppendDuration(std::string* out, std::chrono::nanoseconds d) {
  char buf[40];
  size_t w = sizeof buf;
  const bool neg = d.count() < 0;
  uint64_t u = static_cast<uint64_t>(d.count());
  if (neg) u = 0 - u;
  // Writes the fraction of v / 10^prec without trailing zeros (and without
  // the dot when it is zero); leaves the integer part in v.
  auto frac = [&](uint64_t v, int prec) {
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      const uint64_t digit = v % 10;
      print = print || digit != 0;
      if (print) buf[--w] = static_cast<char>('0' + digit);
      v /= 10;
    }
    if (print) buf[--w] = '.';
    return v;
  };
  auto integer = [&](uint64_t v) {
    do {
      buf[--w] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
  };
  buf[--w] = 's';
  if (u < 1'000'000'000) {
    int prec = 0;
    if (u == 0) {
      out->append("0s");
      return;
    }
    if (u < 1'000) {
      buf[--w] = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      w -= 2;
      std::memcpy(buf + w, "\xC2\xB5", 2);  // µ
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    integer(frac(u, prec));
  } else {
    u = frac(u, 9);
    integer(u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      integer(u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        integer(u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  out->append(buf + w, sizeof buf - w);
}

size_t JsonValueBound(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kString: return JsonStringBound(v.str().size());
    case Value::Kind::kNumber:
    case Value::Kind::kJson: return v.str().size();
    case Value::Kind::kTime: return kRfc3339Bound + 2;
    case Value::Kind::kFloat: return kFloatBound;
    default: return 24;  // decimal integers, true and false
  }
}

char* PutJsonValue(char* p, const Value& v, bool escape_html) {
  switch (v.kind()) {
    case Value::Kind::kString: return PutJsonString(p, v.str(), escape_html);
    case Value::Kind::kInt: return std::to_chars(p, p + 24, v.int_value()).ptr;
    case Value::Kind::kUint: return std::to_chars(p, p + 24, v.uint_value()).ptr;
    // A duration is its count of nanoseconds.
    case Value::Kind::kDuration: return std::to_chars(p, p + 24, v.int_value()).ptr;
    case Value::Kind::kBool: return PutText(p, v.bool_value() ? "true" : "false");
    case Value::Kind::kFloat: {
      std::string text;
      AppendFloat(&text, v.float_value(), FloatStyle::kJson);
      // JSON has no NaN or infinity; keep the value readable as text.
      if (NotFinite(v.float_value())) return PutJsonString(p, text, escape_html);
      return PutText(p, text);
    }
    case Value::Kind::kTime:
      *p++ = '"';
      p = PutRfc3339(p, v.time(), CachedLocalOffset(v.time()), Fraction::kTrimmed);
      *p++ = '"';
      return p;
    case Value::Kind::kNumber:
    case Value::Kind::kJson: return PutText(p, v.str());
  }
  return PutText(p, "null");
}

}  // namespace tb::log
