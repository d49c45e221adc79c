#include "platform/folders.h"

// windows.h first: the headers below need its types.
#include "platform/win32/win.h"
//
#include <knownfolders.h>
#include <shlobj.h>

namespace tb::platform {

Result<std::string> UserConfigDir() {
  // The roaming application-data folder, %AppData%.
  PWSTR path = nullptr;
  const HRESULT hr = ::SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DEFAULT, nullptr, &path);
  std::string dir;
  if (SUCCEEDED(hr) && path != nullptr) dir = win32::Utf8(path);
  ::CoTaskMemFree(path);
  if (dir.empty()) return Error::New(ErrorKind::kNotFound, "the application-data folder (%AppData%) is unknown");
  return dir;
}

Result<std::string> CurrentDir() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetCurrentDirectoryW(static_cast<DWORD>(buf.size()), buf.data());
    if (n == 0) return win32::LastError("getwd");
    if (n < buf.size()) {
      buf.resize(n);
      return win32::Utf8(buf);
    }
    buf.resize(n);
  }
}

Result<std::string> ExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return win32::LastError("finding the program's own file");
    if (n < buf.size()) {
      buf.resize(n);
      return win32::Utf8(buf);
    }
    if (buf.size() >= 32768) return Error::New("finding the program's own file: path too long");
    buf.resize(buf.size() * 2);
  }
}

Result<std::string> AbsolutePath(std::string_view path) {
  if (path.empty()) return CurrentDir();
  auto wide = win32::Wide(path);
  if (!wide.ok()) return wide.error();
  // Resolves "." and "..", the current folder and drive, and turns every
  // slash into a backslash.
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetFullPathNameW(wide->c_str(), static_cast<DWORD>(buf.size()), buf.data(), nullptr);
    if (n == 0) return win32::LastError("abs " + std::string(path));
    if (n < buf.size()) {
      buf.resize(n);
      return win32::Utf8(buf);
    }
    buf.resize(n);
  }
}

namespace {

bool isSeparator(char c) { return c == '\\' || c == '/'; }

// The length of the root at the start of path: 3 for "C:" and a separator,
// 1 for a lone separator, through the separator after the share for a
// network path (two separators, server, share), else 0.
size_t rootLength(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':') return path.size() >= 3 && isSeparator(path[2]) ? 3 : 2;
  if (path.size() >= 2 && isSeparator(path[0]) && isSeparator(path[1])) {
    size_t parts = 0, i = 2;
    for (; i < path.size(); ++i) {
      if (isSeparator(path[i]) && ++parts == 2) return i + 1;
    }
    return path.size();
  }
  return !path.empty() && isSeparator(path[0]) ? 1 : 0;
}

}  // namespace

std::string ParentFolder(std::string_view path) {
  const size_t root = rootLength(path);
  size_t end = path.size();
  while (end > root && isSeparator(path[end - 1])) --end;  // trailing separators
  while (end > root && !isSeparator(path[end - 1])) --end;  // the name
  while (end > root && isSeparator(path[end - 1])) --end;  // separators before it
  if (end > root) return std::string(path.substr(0, end));
  if (root == 0) return ".";
  std::string top(path.substr(0, root));
  for (char& c : top) {
    if (c == '/') c = '\\';
  }
  return top;
}

std::string JoinFolder(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || !isSeparator(out.back())) out += '\\';
  out += name;
  return out;
}

}  // namespace tb::platform
