/*
 * Decodes and encodes UTF-8 one code point at a time, and builds on that to check text, replace
 * bad bytes and quote text with escapes. Quote escapes quotes, backslashes and C control escapes
 * by name, other non-printable code points by hex, and each undecodable byte as \xNN.
 */
#include "base/quote.h"

namespace tb {

// Returns the code point at s[i] with its byte length in *len, or -1 with *len left at one, so
// callers step a single byte past a bad byte.
int DecodeRune(std::string_view s, size_t i, size_t* len) {
  *len = 1;
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return b0;
  int need;
  int cp;
  int min;
  if ((b0 & 0xE0) == 0xC0) {
    need = 1, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    need = 2, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    need = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    return -1;
  }
  // All need continuation bytes must lie inside s; a truncated sequence fails.
  if (i + need >= s.size()) return -1;
  for (int k = 1; k <= need; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong forms (below min, such as C0 80 for zero), values past 0x10FFFF and UTF-16 surrogates
  // are rejected.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  *len = static_cast<size_t>(need) + 1;
  return cp;
}

// Expects r in 0..0x10FFFF; Quote passes only code points that DecodeRune accepted.
void AppendRune(std::string* out, int r) {
  if (r < 0x80) {
    out->push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (r >> 6)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (r >> 12)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (r >> 18)));
    out->push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n;
    if (DecodeRune(s, i, &n) < 0) return false;
    i += n;
  }
  return true;
}

std::string ToValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n;
    if (DecodeRune(s, i, &n) < 0) {
      // Each undecodable byte, not each bad sequence, becomes one U+FFFD, since DecodeRune then
      // reports length 1.
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

namespace {

// Code points shown as they are inside quotes. Control ranges, the C1
// controls, line/paragraph separators, unassigned-as-format characters and
// non-characters are escaped; everything else counts as printable.
bool Printable(int r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r < 0xA0) return false;
  if (r == 0xAD) return false;  // soft hyphen
  // Blanks other than the ASCII space look like it (or like nothing) and
  // are shown as escapes, as are the invisible format characters.
  if (r == 0xA0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x202F || r == 0x205F || r == 0x3000) {
    return false;
  }
  if (r == 0x061C || r == 0x180E) return false;
  if (r >= 0x2028 && r <= 0x202E) return false;
  if (r >= 0x200B && r <= 0x200F) return false;
  if (r >= 0x2060 && r <= 0x206F) return false;
  if (r == 0xFEFF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  // Matches U+FFFE and U+FFFF and their counterparts in every plane, such as 0x1FFFE.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  return true;
}

const char kHex[] = "0123456789abcdef";

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    size_t n;
    const int r = DecodeRune(s, i, &n);
    // Example "a" followed by byte 0x80 quotes as "a\x80", with the byte written as four ASCII
    // characters, so the result is always valid UTF-8.
    if (r < 0) {
      const auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
      i += n;
      continue;
    }
    i += n;
    switch (r) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (Printable(r)) {
      AppendRune(&out, r);
    } else if (r < 0x80) {
      out += "\\x";
      out.push_back(kHex[r >> 4]);
      out.push_back(kHex[r & 15]);
    } else if (r < 0x10000) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(r >> shift) & 15]);
    } else {
      out += "\\U";
      for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kHex[(r >> shift) & 15]);
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace tb
