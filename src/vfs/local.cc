#include "vfs/local.h"

#include "base/path.h"

namespace tb::vfs {

namespace {

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (upper(a[i]) != upper(b[i])) return false;
  }
  return true;
}

bool isReservedBaseName(std::string_view name) {
  if (name.size() == 3) {
    for (std::string_view dev : {"CON", "PRN", "AUX", "NUL"}) {
      if (equalFold(name, dev)) return true;
    }
  }
  if (name.size() >= 4 && (equalFold(name.substr(0, 3), "COM") || equalFold(name.substr(0, 3), "LPT"))) {
    const std::string_view rest = name.substr(3);
    if (rest.size() == 1 && rest[0] >= '1' && rest[0] <= '9') return true;
    // Superscript one, two and three count as digits too.
    return rest == "\u00b9" || rest == "\u00b2" || rest == "\u00b3";
  }
  return equalFold(name, "CONIN$") || equalFold(name, "CONOUT$");
}

}  // namespace

bool isReservedName(std::string_view element) {
  // A device name may be followed by anything after a dot or a colon.
  std::string_view base = element;
  for (size_t i = 0; i < base.size(); ++i) {
    if (base[i] == '.' || base[i] == ':') {
      base = base.substr(0, i);
      break;
    }
  }
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  return isReservedBaseName(base);
}

std::optional<std::string> local(std::string_view name) {
  // SECURITY: a NUL would end the name early in every system call; refuse
  // it anywhere, even in an element that cleaning would drop.
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  // Clean as a rooted path: "." and empty elements go, ".." removes the
  // element before it and stays at the top when there is none.
  std::string out = CleanRootedPath(name, PathSeparators::kSlashOrBackslash);
  if (out == "/") return std::string(".");
  out.erase(0, 1);
  // SECURITY: a colon is a drive or a stream, a device name opens a device
  // on Windows; only the elements that remain after cleaning count.
  if (out.find(':') != std::string::npos) return std::nullopt;
  for (size_t from = 0; from <= out.size();) {
    size_t slash = out.find('/', from);
    if (slash == std::string::npos) slash = out.size();
    if (isReservedName(std::string_view(out).substr(from, slash - from))) return std::nullopt;
    from = slash + 1;
  }
  return out;
}

}  // namespace tb::vfs
