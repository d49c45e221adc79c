#include "ftpd/engine/paths.h"

#include <vector>

namespace tb::ftpd::engine {

std::string JoinPath(std::string_view cwd, std::string_view arg) {
  std::string full;
  if (!arg.empty() && (arg[0] == '/' || arg[0] == '\\')) {
    full = arg;
  } else {
    full = std::string(cwd) + "/" + std::string(arg);
  }
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= full.size()) {
    size_t j = i;
    while (j < full.size() && full[j] != '/' && full[j] != '\\') ++j;
    std::string elem = full.substr(i, j - i);
    if (elem == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!elem.empty() && elem != ".") {
      parts.push_back(std::move(elem));
    }
    i = j + 1;
  }
  std::string out;
  for (auto& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

std::string BaseName(std::string_view path) {
  size_t i = path.rfind('/');
  return std::string(i == std::string_view::npos ? path : path.substr(i + 1));
}

std::string QuotePath(std::string_view path) {
  std::string out = "\"";
  for (char c : path) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

}  // namespace tb::ftpd::engine
