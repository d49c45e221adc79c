/*
 * Normalizes slash-separated paths by string work alone and tests path elements for ".." and for
 * device names. clean walks the input once: it appends each kept element to the output and, for
 * "..", cuts back to the previous '/'. CleanPath and CleanRootedPath differ only in whether the
 * result is forced to be rooted.
 */
#include "base/path.h"

namespace tb {

namespace {

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (upper(a[i]) != upper(b[i])) return false;
  }
  return true;
}

bool isDeviceBaseName(std::string_view name) {
  if (name.size() == 3) {
    for (std::string_view dev : {"CON", "PRN", "AUX", "NUL"}) {
      if (equalFold(name, dev)) return true;
    }
  }
  // COM and LPT need exactly one trailing digit 1-9 or one superscript digit, whose UTF-8 forms
  // are two bytes each, so "COM0" and "COM10" are not devices.
  if (name.size() >= 4 && (equalFold(name.substr(0, 3), "COM") || equalFold(name.substr(0, 3), "LPT"))) {
    const std::string_view rest = name.substr(3);
    if (rest.size() == 1 && rest[0] >= '1' && rest[0] <= '9') return true;
    // Superscript one, two and three count as digits too.
    return rest == "\u00b9" || rest == "\u00b2" || rest == "\u00b3";
  }
  return equalFold(name, "CONIN$") || equalFold(name, "CONOUT$");
}

bool isSeparator(char c, PathSeparators seps) {
  return c == '/' || (c == '\\' && seps == PathSeparators::kSlashOrBackslash);
}

// Built in place, element by element: one string, no list of elements.
std::string clean(std::string_view path, PathSeparators seps, bool rooted) {
  std::string out;
  out.reserve(path.size() + 1);
  if (rooted) out.push_back('/');
  // top is the root's length, 1 or 0; cuts never go below it, so ".." at the top of a rooted path
  // is dropped.
  const size_t top = out.size();
  // The leading "../.." of a relative path, which no later ".." removes.
  size_t fixed = top;
  size_t start = 0;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && !isSeparator(path[i], seps)) continue;
    const std::string_view part = path.substr(start, i - start);
    start = i + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (out.size() > fixed) {
        const size_t cut = out.rfind('/');
        // Example "a/b/.." cuts back to "a". "/a/.." finds the root slash below top and keeps "/".
        // "a/.." finds no slash and empties out, which becomes "." at the end.
        out.resize(cut == std::string::npos || cut < top ? top : cut);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out.append("..");
        // Example "../a/../.." gives "..", then "../a", back to "..", then "../..", with each
        // leading ".." raising fixed.
        fixed = out.size();
      }
      continue;
    }
    if (out.size() > top) out.push_back('/');
    out.append(part);
  }
  if (out.empty()) out = ".";
  return out;
}

}  // namespace

std::string CleanPath(std::string_view path, PathSeparators seps) {
  return clean(path, seps, !path.empty() && isSeparator(path.front(), seps));
}

std::string CleanRootedPath(std::string_view path, PathSeparators seps) { return clean(path, seps, true); }

bool HasDotDot(std::string_view path, PathSeparators seps) {
  size_t start = 0;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && !isSeparator(path[i], seps)) continue;
    if (path.substr(start, i - start) == "..") return true;
    start = i + 1;
  }
  return false;
}

bool IsReservedDeviceName(std::string_view element) {
  // A device name may be followed by anything after a dot or a colon.
  std::string_view base = element;
  for (size_t i = 0; i < base.size(); ++i) {
    if (base[i] == '.' || base[i] == ':') {
      base = base.substr(0, i);
      break;
    }
  }
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  // Example "nul.txt" and "CON :x" both reduce to a device name: the base stops at the first dot
  // or colon and loses trailing spaces.
  return isDeviceBaseName(base);
}

}  // namespace tb
