#include "platform/system.h"

#include "platform/win32/win.h"
//
#include <shellapi.h>

namespace tb::platform {

std::string HostName() {
  wchar_t buf[256] = {};
  DWORD n = 255;
  if (!::GetComputerNameExW(ComputerNameDnsHostname, buf, &n)) return {};
  return win32::Utf8(std::wstring_view(buf, n));
}

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  int n = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  std::vector<std::string> args;
  if (wide != nullptr && n == argc) {
    for (int i = 0; i < n; ++i) args.push_back(win32::Utf8(wide[i]));
  } else {
    // The two readings disagree (a line the parsers split differently):
    // the C library's stands.
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] != nullptr ? argv[i] : "");
  }
  if (wide != nullptr) ::LocalFree(wide);
  return args;
}

}  // namespace tb::platform
