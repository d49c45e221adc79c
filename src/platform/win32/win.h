// What the Windows implementation shares inside the layer: UTF-8 and wide
// text, and errors from the system's error codes. Only win32/ includes it.
#ifndef TB_PLATFORM_WIN32_WIN_H_
#define TB_PLATFORM_WIN32_WIN_H_

#include <windows.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace tb::platform::win32 {

// UTF-8 to UTF-16; kInvalidArgument for text that is not UTF-8 or holds a
// NUL (a path or an argument would end early at it).
Result<std::wstring> Wide(std::string_view utf8);
// UTF-16 to UTF-8 (unpaired surrogates become U+FFFD).
std::string Utf8(std::wstring_view wide);

// Appends one argument to a command line as the C runtime's parser reads
// it back: quoted when needed, backslashes doubled before a quote.
void AppendQuoted(std::wstring* line, const std::wstring& arg);

// The kind of a system error code (ERROR_FILE_NOT_FOUND is kNotFound ...).
ErrorKind KindOf(DWORD code);
// "context: reason" for a system error code, in the same words as on
// POSIX where there is one ("no such file or directory").
Error FromCode(DWORD code, std::string_view context);
// FromCode(GetLastError(), context).
Error LastError(std::string_view context);

// Raises the program's stop request (console.cc): the service manager's
// stop ends WaitForStopRequest as Ctrl+C does.
void RaiseStopRequest();

// Tests only: whether the file-to-socket copy uses TransmitFile (on) or
// reads through the process (off), whatever the system's edition.
void TEST_UseTransmitFile(bool on);

// A handle closed on destruction (INVALID_HANDLE_VALUE and null are none).
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE h) : h_(h) {}
  ~UniqueHandle() { reset(); }
  UniqueHandle(UniqueHandle&& o) noexcept : h_(o.release()) {}
  UniqueHandle& operator=(UniqueHandle&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;

  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return h_; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset(HANDLE h = nullptr) {
    if (valid()) ::CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace tb::platform::win32

#endif  // TB_PLATFORM_WIN32_WIN_H_
