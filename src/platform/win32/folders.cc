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

}  // namespace tb::platform
