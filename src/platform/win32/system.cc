#include "platform/system.h"

#include "platform/win32/win.h"

namespace tb::platform {

std::string HostName() {
  wchar_t buf[256] = {};
  DWORD n = 255;
  if (!::GetComputerNameExW(ComputerNameDnsHostname, buf, &n)) return {};
  return win32::Utf8(std::wstring_view(buf, n));
}

}  // namespace tb::platform
