/*
 * Files and folders on Windows behind the platform file interface: opening files to read or
 * append, reading, writing, sizes, path lookups, atomic replacement, making folder trees, listing
 * and removal. Each path goes from UTF-8 to UTF-16 through widePath, and errors carry the
 * operation and the UTF-8 path. The POSIX mode is reduced to the read-only attribute, which
 * replacing and removing lift where POSIX would not stop them. File owns one handle, null when
 * moved from or closed.
 */
#include "platform/file.h"

#include <algorithm>
#include <utility>

#include "platform/random.h"
#include "platform/win32/win.h"

namespace tb::platform {
namespace {

using win32::UniqueHandle;

// Other processes may read, write, delete or rename a file while it is open here.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

bool isSep(char c) { return c == '/' || c == '\\'; }

size_t lastSep(const std::string& path) { return path.find_last_of("/\\"); }

// An empty path is reported as not found instead of being handed to the system; a failed
// conversion is wrapped with the operation and path.
Result<std::wstring> widePath(const std::string& path, std::string_view op) {
  auto w = win32::Wide(path);
  if (!w.ok()) return w.error().Wrap(std::string(op) + " " + path);
  if (w->empty()) return Error::New(ErrorKind::kNotFound, std::string(op) + " " + path + ": no such file or directory");
  return w;
}

// WriteFile takes a DWORD count, so data goes out in chunks of at most 1 GiB, and a short write
// loops on the rest.
Error writeAll(HANDLE h, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    DWORD n = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    if (!::WriteFile(h, data.data(), chunk, &n, nullptr)) return win32::LastError("write " + path);
    data.remove_prefix(n);
  }
  return Error();
}

std::chrono::system_clock::time_point fromFileTime(const FILETIME& ft) {
  // 100-nanosecond ticks since 1601-01-01; the Unix epoch is 11644473600 s
  // later.
  const uint64_t ticks = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  // A FILETIME of 116444736000000000 ticks is the Unix epoch and gives 0; earlier times come out
  // negative.
  const int64_t unix100ns = static_cast<int64_t>(ticks) - 116444736000000000LL;
  // Multiplying by 100 turns the 100-ns ticks into nanoseconds before the cast to the clock's own
  // unit.
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(unix100ns * 100)));
}

// Only the owner's write bit has a meaning on Windows: without it the file
// is read-only.
DWORD attributesFor(unsigned mode) { return (mode & 0200) != 0 ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY; }

}  // namespace

// Close and moves leave h_ null, so only a handle still owned is closed here.
File::~File() {
  if (h_ != nullptr) ::CloseHandle(h_);
}

File::File(File&& o) noexcept : h_(std::exchange(o.h_, nullptr)), path_(std::move(o.path_)) {}

// A self-move changes nothing; otherwise the current handle is closed before o's is taken, leaving
// o null.
File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    if (h_ != nullptr) ::CloseHandle(h_);
    h_ = std::exchange(o.h_, nullptr);
    path_ = std::move(o.path_);
  }
  return *this;
}

// Only a regular disk file succeeds; on each refusal f already owns the handle, so its destructor
// closes it.
Result<File> File::OpenRead(const std::string& path) {
  auto w = widePath(path, "open");
  if (!w.ok()) return w.error();
  File f;
  f.path_ = path;
  // Folders open too (backup semantics), so that they are refused below as
  // not a regular file instead of "permission denied".
  HANDLE h = ::CreateFileW(w->c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                           nullptr);
  if (h == INVALID_HANDLE_VALUE) return win32::LastError("open " + path);
  f.h_ = h;
  BY_HANDLE_FILE_INFORMATION info{};
  // A device (NUL, COM1) or a pipe is no disk file.
  if (::GetFileType(h) != FILE_TYPE_DISK || !::GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return Error::New(ErrorKind::kInvalidArgument, "open " + path + ": not a regular file");
  }
  return f;
}

// Unlike OpenRead, any handle that opens is kept, devices and pipes included; without backup
// semantics a folder does not open.
Result<File> File::OpenReadAny(const std::string& path) {
  auto w = widePath(path, "open");
  if (!w.ok()) return w.error();
  File f;
  f.path_ = path;
  HANDLE h = ::CreateFileW(w->c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return win32::LastError("open " + path);
  f.h_ = h;
  return f;
}

// OPEN_ALWAYS creates a missing file; the attributes from mode apply only to a file created here.
Result<File> File::OpenAppend(const std::string& path, unsigned mode) {
  auto w = widePath(path, "open");
  if (!w.ok()) return w.error();
  File f;
  f.path_ = path;
  // FILE_APPEND_DATA without FILE_WRITE_DATA: every write goes to the end.
  HANDLE h = ::CreateFileW(w->c_str(), FILE_APPEND_DATA | SYNCHRONIZE, kShareAll, nullptr, OPEN_ALWAYS,
                           attributesFor(mode), nullptr);
  if (h == INVALID_HANDLE_VALUE) return win32::LastError("open " + path);
  f.h_ = h;
  return f;
}

bool File::valid() const { return h_ != nullptr; }

// At most 1 GiB per call; a broken pipe or the handle's end counts as the end of data and gives 0.
Result<size_t> File::Read(void* buf, size_t n) {
  DWORD got = 0;
  const DWORD want = static_cast<DWORD>(std::min<size_t>(n, 1u << 30));
  if (!::ReadFile(h_, buf, want, &got, nullptr)) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) return size_t{0};
    return win32::FromCode(err, "read " + path_);
  }
  return static_cast<size_t>(got);
}

Error File::WriteAll(std::string_view data) { return writeAll(h_, data, path_); }

Result<int64_t> File::Size() const {
  // A handle that is no disk file, such as a pipe or device from OpenReadAny, reports size 0.
  if (::GetFileType(h_) != FILE_TYPE_DISK) return int64_t{0};
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(h_, &size)) return win32::LastError("stat " + path_);
  return static_cast<int64_t>(size.QuadPart);
}

// The handle is taken out before CloseHandle, so even a failed close leaves the File invalid and
// nothing is closed twice.
Error File::Close() {
  if (h_ == nullptr) return Error();
  if (!::CloseHandle(std::exchange(h_, nullptr))) return win32::LastError("close " + path_);
  return Error();
}

Result<PathInfo> StatPath(const std::string& path) {
  auto w = widePath(path, "stat");
  if (!w.ok()) return w.error();
  // Opened (links followed) rather than looked up, so that a link reports
  // what it leads to.
  UniqueHandle h(::CreateFileW(w->c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return win32::LastError("stat " + path);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h.get(), &info)) return win32::LastError("stat " + path);
  PathInfo out;
  // dir and regular exclude each other; something neither a folder nor a disk file has both false.
  out.dir = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  out.regular = !out.dir && ::GetFileType(h.get()) == FILE_TYPE_DISK;
  // The size joins the two 32-bit halves of the file information.
  out.size = static_cast<int64_t>((static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
  out.modified = fromFileTime(info.ftLastWriteTime);
  return out;
}

// Writes a temporary file beside path, flushes it, sets its attributes and renames it over path,
// so path holds either the old content or the new; once the temporary file exists, each failure
// deletes it.
Error WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode, std::string_view tempPrefix) {
  auto wpath = widePath(path, "open");
  if (!wpath.ok()) return wpath.error();
  const size_t sep = lastSep(path);
  // "C:\cfg\a.json" splits into dir "C:\cfg\" and base "a.json"; a bare name has an empty dir, so
  // the temporary file goes in the current folder.
  const std::string dir = sep == std::string::npos ? "" : path.substr(0, sep + 1);
  const std::string base = sep == std::string::npos ? path : path.substr(sep + 1);
  auto name = detail::TempFileName(base, tempPrefix);
  if (!name.ok()) return name.error().Wrap("open " + path);
  auto wtmp = win32::Wide(dir + *name);
  if (!wtmp.ok()) return wtmp.error().Wrap("open " + path);
  // CREATE_NEW fails on anything already there, a planted link included.
  UniqueHandle h(::CreateFileW(wtmp->c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return win32::LastError("open " + path);
  // fail closes the handle before the delete and clears a read-only attribute that could make
  // DeleteFileW refuse.
  auto fail = [&](Error e) {
    h.reset();
    ::SetFileAttributesW(wtmp->c_str(), FILE_ATTRIBUTE_NORMAL);
    ::DeleteFileW(wtmp->c_str());
    return e;
  };
  if (Error e = writeAll(h.get(), data, path); !e.ok()) return fail(e);
  if (!::FlushFileBuffers(h.get())) return fail(win32::LastError("sync " + path));
  // The exclusive handle is closed before the attribute change and the rename, which need the file
  // not held open this way.
  h.reset();
  if (!::SetFileAttributesW(wtmp->c_str(), attributesFor(mode))) return fail(win32::LastError("chmod " + path));
  // A read-only file cannot be replaced: lift the attribute of the old one
  // for the rename, and put it back when the rename fails.
  const DWORD old = ::GetFileAttributesW(wpath->c_str());
  // A missing target or a folder leaves oldReadOnly false, so nothing is lifted or restored.
  const bool oldReadOnly = old != INVALID_FILE_ATTRIBUTES && (old & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
                           (old & FILE_ATTRIBUTE_READONLY) != 0;
  if (oldReadOnly) ::SetFileAttributesW(wpath->c_str(), old & ~FILE_ATTRIBUTE_READONLY);
  // MOVEFILE_WRITE_THROUGH makes the call return only once the move has been written to disk.
  if (!::MoveFileExW(wtmp->c_str(), wpath->c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    Error e = win32::LastError("rename " + path);
    if (oldReadOnly) ::SetFileAttributesW(wpath->c_str(), old);
    return fail(e);
  }
  return Error();
}

// Makes dir and each missing parent; mode is not used. An existing folder returns success at once,
// and a file standing in the way gives kNotDirectory.
Error MakeDirs(const std::string& dir, unsigned /*mode*/) {
  if (dir.empty()) return Error();
  auto isDir = [&]() -> Error {
    auto w = widePath(dir, "mkdir");
    if (!w.ok()) return w.error();
    const DWORD a = ::GetFileAttributesW(w->c_str());
    if (a == INVALID_FILE_ATTRIBUTES) return win32::LastError("mkdir " + dir);
    if ((a & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      return Error::New(ErrorKind::kNotDirectory, "mkdir " + dir + ": not a directory");
    }
    return Error();
  };
  if (isDir().ok()) return Error();
  // Past the drive ("C:\") or the share ("\\server\share\") that begins an
  // absolute path: those are not made.
  size_t start = 1;
  // "C:\a\b" starts at 3, so "C:\a" is the first part made; "\\srv\share\x" skips two more
  // separators past the leading pair and starts at x, so "\\srv\share" is never made; a relative
  // "a\b" starts at 1.
  if (dir.size() >= 2 && dir[1] == ':') {
    start = 3;
  } else if (dir.size() >= 2 && isSep(dir[0]) && isSep(dir[1])) {
    size_t seps = 0;
    for (start = 2; start < dir.size() && seps < 2; ++start) {
      if (isSep(dir[start])) ++seps;
    }
  }
  // i reaches dir.size() so that the whole path is the last part; parts that end in a separator,
  // from doubled or trailing ones, are skipped.
  for (size_t i = start; i <= dir.size(); ++i) {
    if (i != dir.size() && !isSep(dir[i])) continue;
    const std::string part = dir.substr(0, i);
    if (part.empty() || isSep(part.back())) continue;
    auto w = widePath(part, "mkdir");
    if (!w.ok()) return w.error();
    if (::CreateDirectoryW(w->c_str(), nullptr)) continue;
    // An existing part is accepted unless it is a file in the middle; the last part is judged by
    // isDir, which gives the same kNotDirectory.
    if (::GetLastError() != ERROR_ALREADY_EXISTS) return win32::LastError("mkdir " + part);
    // Name the file that stands where a folder should be.
    const DWORD a = ::GetFileAttributesW(w->c_str());
    if (i != dir.size() && a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      return Error::New(ErrorKind::kNotDirectory, "mkdir " + part + ": not a directory");
    }
  }
  return isDir();
}

// Names in UTF-8 without "." and "..", in the order the system lists them; a separator is added
// only when missing, so "C:\d" becomes the pattern "C:\d\*".
Result<std::vector<std::string>> ListNames(const std::string& dir) {
  std::string pattern = dir;
  if (!pattern.empty() && !isSep(pattern.back())) pattern += '\\';
  pattern += '*';
  auto w = widePath(pattern, "open");
  // The error names dir rather than the pattern with its wildcard.
  if (!w.ok()) return w.error().Rewrite("open " + dir + ": " + w.error().message());
  WIN32_FIND_DATAW fd{};
  HANDLE find = ::FindFirstFileExW(w->c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr,
                                   FIND_FIRST_EX_LARGE_FETCH);
  std::vector<std::string> names;
  if (find == INVALID_HANDLE_VALUE) {
    // A drive's root may have no entry at all.
    if (::GetLastError() == ERROR_FILE_NOT_FOUND) return names;
    return win32::LastError("open " + dir);
  }
  do {
    const std::wstring_view name(fd.cFileName);
    if (name != L"." && name != L"..") names.push_back(win32::Utf8(name));
  } while (::FindNextFileW(find, &fd));
  // The error is read before FindClose can change it; only ERROR_NO_MORE_FILES means the listing
  // ran to its end.
  const DWORD err = ::GetLastError();
  ::FindClose(find);
  if (err != ERROR_NO_MORE_FILES) return win32::FromCode(err, "read " + dir);
  return names;
}

Error RemoveFile(const std::string& path) {
  auto w = widePath(path, "remove");
  if (!w.ok()) return w.error();
  if (::DeleteFileW(w->c_str())) return Error();
  DWORD err = ::GetLastError();
  // A file already gone counts as removed, so a second removal succeeds.
  if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return Error();
  // A read-only file is removed as on POSIX, where the file's own mode does
  // not protect it from removal.
  const DWORD a = ::GetFileAttributesW(w->c_str());
  // Only a read-only file that is no folder is retried: the attribute is lifted, and put back when
  // the delete still fails, whose error is then reported.
  if (err == ERROR_ACCESS_DENIED && a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_READONLY) != 0 &&
      (a & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    ::SetFileAttributesW(w->c_str(), a & ~FILE_ATTRIBUTE_READONLY);
    if (::DeleteFileW(w->c_str())) return Error();
    err = ::GetLastError();
    ::SetFileAttributesW(w->c_str(), a);
  }
  return win32::FromCode(err, "remove " + path);
}

}  // namespace tb::platform
