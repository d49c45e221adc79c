#include "platform/console.h"

#include <io.h>

#include <atomic>

#include "platform/win32/win.h"

namespace tb::platform {
namespace {

// The stop request: a manual-reset event, so that a request that arrives
// before anyone waits is kept. Made on first use from any thread.
HANDLE stopEvent() {
  static HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return event;
}

BOOL WINAPI onConsoleEvent(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      win32::RaiseStopRequest();
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // The system ends the process when this handler returns: give the
      // stopping sequence on the main thread the few seconds the system
      // allows (the process exits from main before this sleep ends).
      win32::RaiseStopRequest();
      ::Sleep(4500);
      return TRUE;
    case CTRL_LOGOFF_EVENT:
      // A user signing off is no reason for a service to stop.
      return TRUE;
    default:
      return FALSE;
  }
}

HANDLE osHandle(int stream) {
  const intptr_t h = ::_get_osfhandle(stream);
  return h == -1 || h == -2 ? nullptr : reinterpret_cast<HANDLE>(h);
}

}  // namespace

namespace win32 {
void RaiseStopRequest() {
  if (HANDLE e = stopEvent(); e != nullptr) ::SetEvent(e);
}
}  // namespace win32

bool WriteStream(int stream, std::string_view data) {
  HANDLE h = osHandle(stream);
  if (h == nullptr) return false;
  DWORD mode = 0;
  if (::GetConsoleMode(h, &mode)) {
    // A console shows UTF-16 whatever its code page.
    auto wide = win32::Wide(data);
    if (!wide.ok()) return false;
    std::wstring_view rest = *wide;
    while (!rest.empty()) {
      DWORD n = 0;
      const DWORD chunk = static_cast<DWORD>(std::min<size_t>(rest.size(), 8192));
      if (!::WriteConsoleW(h, rest.data(), chunk, &n, nullptr) || n == 0) return false;
      rest.remove_prefix(n);
    }
    return true;
  }
  while (!data.empty()) {
    DWORD n = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    if (!::WriteFile(h, data.data(), chunk, &n, nullptr)) return false;
    data.remove_prefix(n);
  }
  return true;
}

Result<size_t> ReadStream(int stream, void* buf, size_t n) {
  HANDLE h = osHandle(stream);
  if (h == nullptr) return Error::New(ErrorKind::kClosed, "read: no such stream");
  DWORD got = 0;
  const DWORD want = static_cast<DWORD>(std::min<size_t>(n, 1u << 30));
  if (!::ReadFile(h, buf, want, &got, nullptr)) {
    const DWORD err = ::GetLastError();
    // The writer closed its end: the end of the stream.
    if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) return size_t{0};
    return win32::FromCode(err, "read");
  }
  return static_cast<size_t>(got);
}

Error PrepareStopRequests() {
  if (stopEvent() == nullptr) return win32::LastError("preparing the stop requests");
  // A parent that started us in a process group of our own turned Ctrl+C
  // off for us; we want it.
  ::SetConsoleCtrlHandler(nullptr, FALSE);
  if (!::SetConsoleCtrlHandler(onConsoleEvent, TRUE)) return win32::LastError("handling Ctrl+C");
  return Error();
}

void WaitForStopRequest() {
  while (::WaitForSingleObject(stopEvent(), INFINITE) != WAIT_OBJECT_0) {
  }
}

}  // namespace tb::platform
