/*
 * Pure text checks used when reading configuration values. Trimming decodes runes, so Unicode
 * blanks count as well as ASCII ones. Integers are parsed strictly, over the whole text. Case
 * folding touches ASCII letters only. Host-name syntax accepts an IP address first and otherwise
 * checks DNS labels one by one.
 */
#include "config/text.h"

#include <charconv>

#include "base/netaddr.h"
#include "base/quote.h"

namespace tb::config::internal {

namespace {

// ASCII tab through carriage return and space, then the Unicode spaces listed by code point, with
// U+2000 to U+200A taken as one range in the default branch.
bool IsSpaceRune(int r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t n;
    if (!IsSpaceRune(DecodeRune(s, begin, &n))) break;
    begin += n;
  }
  s.remove_prefix(begin);
  // Walk forwards, remembering where the last non-space rune ended.
  size_t end = 0;
  // The scan runs forward rune by rune, so a trailing space is cut only as a whole rune and never
  // mid-sequence. end stays 0 when everything left is space, giving an empty result.
  for (size_t i = 0; i < s.size();) {
    size_t n;
    const int r = DecodeRune(s, i, &n);
    i += n;
    if (!IsSpaceRune(r)) end = i;
  }
  return s.substr(0, end);
}

bool ParseInt(std::string_view s, int64_t* out) {
  if (s.empty()) return false;
  // std::from_chars accepts '-' but not '+', so a leading '+' is stripped here. "+-5" is refused
  // so that a sign cannot appear twice.
  if (s.front() == '+') {
    s.remove_prefix(1);
    if (s.empty() || s.front() == '-') return false;
  }
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  // Overflow sets a nonzero ec, and trailing text such as "12a" leaves p short of the end; either
  // case returns false.
  return ec == std::errc() && p == s.data() + s.size();
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool ValidHostName(std::string_view s) {
  if (IPAddr::Parse(s)) return true;
  if (s.empty() || s.size() > 253) return false;
  size_t start = 0;
  // The loop runs once past the last dot. "a.b." ends with an empty label and is rejected, and
  // start then exceeds the size after the final label.
  while (start <= s.size()) {
    size_t end = s.find('.', start);
    if (end == std::string_view::npos) end = s.size();
    const std::string_view label = s.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok) return false;
    }
    start = end + 1;
  }
  return true;
}

}  // namespace tb::config::internal
