#include "base/path.h"

namespace tb {

namespace {

bool isSeparator(char c, PathSeparators seps) {
  return c == '/' || (c == '\\' && seps == PathSeparators::kSlashOrBackslash);
}

// Built in place, element by element: one string, no list of elements.
std::string clean(std::string_view path, PathSeparators seps, bool rooted) {
  std::string out;
  out.reserve(path.size() + 1);
  if (rooted) out.push_back('/');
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
        out.resize(cut == std::string::npos || cut < top ? top : cut);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out.append("..");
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

}  // namespace tb
