/*
 * Converts text between UTF-8 and UTF-16 through the system's code-page calls, and quotes
 * arguments for the C runtime's command-line parser. It also turns system error codes into the
 * layer's Error values. FromCode pairs KindOf's category with reasonOf's wording, and LastError
 * feeds it GetLastError.
 */
#include "platform/win32/win.h"

namespace tb::platform::win32 {

Result<std::wstring> Wide(std::string_view utf8) {
  // Empty input returns at once, because the sizing call would give 0 and be read as a failure.
  if (utf8.empty()) return std::wstring();
  if (utf8.find('\0') != std::string_view::npos) {
    return Error::New(ErrorKind::kInvalidArgument, "text holds a NUL character");
  }
  // With no buffer, the call returns the needed length in UTF-16 units; MB_ERR_INVALID_CHARS makes
  // malformed bytes fail it (0) instead of being replaced.
  const int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()),
                                      nullptr, 0);
  if (n <= 0) return Error::New(ErrorKind::kInvalidArgument, "text is not UTF-8");
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string Utf8(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int n =
      ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  // A failed conversion yields an empty string, not an error.
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
  return out;
}

void AppendQuoted(std::wstring* line, const std::wstring& arg) {
  // A non-empty argument with no space, tab, newline, vertical tab or quote goes in bare; an empty
  // one needs quotes to survive as an argument.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    *line += arg;
    return;
  }
  *line += L'"';
  for (size_t i = 0;; ++i) {
    size_t backslashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      ++i;
      ++backslashes;
    }
    if (i == arg.size()) {
      line->append(backslashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      line->append(backslashes * 2 + 1, L'\\');
    } else {
      line->append(backslashes, L'\\');
    }
    *line += arg[i];
  }
  *line += L'"';
}

ErrorKind KindOf(DWORD code) {
  // Several codes share a kind, and any code not listed is kOther; WAIT_TIMEOUT is a wait result,
  // here read as a timeout too.
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_MOD_NOT_FOUND:
      return ErrorKind::kNotFound;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_PRIVILEGE_NOT_HELD:
    case ERROR_WRITE_PROTECT:
      return ErrorKind::kPermission;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
    case ERROR_SERVICE_EXISTS:
      return ErrorKind::kExists;
    case ERROR_DIRECTORY:
      return ErrorKind::kNotDirectory;
    case ERROR_DIR_NOT_EMPTY:
      return ErrorKind::kNotEmpty;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ErrorKind::kNoSpace;
    case ERROR_FILE_TOO_LARGE:
      return ErrorKind::kTooLarge;
    case ERROR_TIMEOUT:
    case WAIT_TIMEOUT:
    case ERROR_SEM_TIMEOUT:
      return ErrorKind::kTimeout;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_INVALID_PARAMETER:
      return ErrorKind::kInvalidArgument;
    case ERROR_SERVICE_DOES_NOT_EXIST:
      return ErrorKind::kNotInstalled;
    case ERROR_NOT_SUPPORTED:
    case ERROR_CALL_NOT_IMPLEMENTED:
      return ErrorKind::kUnsupported;
    default:
      return ErrorKind::kOther;
  }
}

namespace {

std::string reasonOf(DWORD code) {
  // The commonest codes get fixed words matching POSIX; any other code takes the system's English
  // message.
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return "no such file or directory";
    case ERROR_ACCESS_DENIED:
      return "permission denied";
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return "file exists";
    case ERROR_DIR_NOT_EMPTY:
      return "directory not empty";
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return "no space left on device";
    case ERROR_DIRECTORY:
      return "not a directory";
    default:
      break;
  }
  wchar_t* text = nullptr;
  // FORMAT_MESSAGE_ALLOCATE_BUFFER makes the system allocate text, which LocalFree releases below
  // whether or not it was converted.
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
      MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string reason;
  if (n > 0 && text != nullptr) reason = Utf8(std::wstring_view(text, n));
  if (text != nullptr) ::LocalFree(text);
  // Trailing newlines, carriage returns, spaces and periods are trimmed, so the reason can follow
  // "context: " cleanly.
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' || reason.back() == ' ' ||
                             reason.back() == '.')) {
    reason.pop_back();
  }
  // With no message, the code itself is given in decimal after "system error ".
  if (reason.empty()) return "system error " + std::to_string(code);
  // System messages read as the rest of ours: lower case.
  if (reason[0] >= 'A' && reason[0] <= 'Z' && !(reason.size() > 1 && reason[1] >= 'A' && reason[1] <= 'Z')) {
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  }
  return reason;
}

}  // namespace

Error FromCode(DWORD code, std::string_view context) {
  const std::string reason = reasonOf(code);
  // An empty context gives the bare reason; otherwise the result is "context: reason".
  return Error::New(KindOf(code), context.empty() ? reason : std::string(context) + ": " + reason);
}

// GetLastError is overwritten by later system calls, so call this straight after the failing one.
Error LastError(std::string_view context) { return FromCode(::GetLastError(), context); }

}  // namespace tb::platform::win32
