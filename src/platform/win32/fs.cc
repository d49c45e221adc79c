// The shared folder on Windows. Every path opens relative to the handle held
// on the folder (NtCreateFile with that handle as the root directory of the
// name), and what an open reached is checked afterwards by its final path,
// which must be the folder itself or lie below it. The check after the open
// is what confines: the system follows symbolic links and junctions while it
// resolves a name (and Wine follows Unix links even where a reparse point
// would be opened itself), so no look at the name beforehand can tell where
// it leads.
//
// Before anything opens, every element of a path must be a name Windows can
// hold as it is: no reserved device name (CON, NUL, COM1 ... also with an
// extension), no trailing dot or space (which the system strips, so that
// "a." would reach "a"), none of the characters < > : " | ? * \ and no
// control character (a colon would open an alternate data stream). Such a
// name is refused with kInvalidArgument, as a malformed path is on Linux.
//
// Opens that change what they open (create, truncate) and the calls that
// change an entry by name (mkdir, remove, rename) first open the folder the
// entry lies in and check it, then act on the last element inside that
// folder's handle: a link on the way cannot carry the change out. What an
// entry's name leads to is looked at before it is created or emptied, and
// removing and renaming act on the entry itself only (a name that leads
// elsewhere, a Unix link under Wine, is refused).
//
// Modes: only the owner's write bit means something. Without it a file has
// the read-only attribute, and a read-only file shows 0444 (0644 otherwise);
// folders show 0755.
#include "platform/fs.h"

#include "platform/win32/win.h"

// After windows.h.
#include <winternl.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>

#include "base/path.h"

extern "C" NTSTATUS NTAPI NtQueryDirectoryFile(HANDLE file, HANDLE event, PIO_APC_ROUTINE apc, PVOID apc_context,
                                               PIO_STATUS_BLOCK io, PVOID info, ULONG length,
                                               FILE_INFORMATION_CLASS info_class, BOOLEAN single_entry,
                                               PUNICODE_STRING mask, BOOLEAN restart);

namespace tb::platform {

namespace {

using win32::UniqueHandle;

constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The NTSTATUS values told apart here.
constexpr NTSTATUS kNoMoreFiles = static_cast<NTSTATUS>(0x80000006);
constexpr NTSTATUS kInvalidParameter = static_cast<NTSTATUS>(0xC000000D);
constexpr NTSTATUS kNoSuchFile = static_cast<NTSTATUS>(0xC000000F);
constexpr NTSTATUS kAccessDenied = static_cast<NTSTATUS>(0xC0000022);
constexpr NTSTATUS kNameInvalid = static_cast<NTSTATUS>(0xC0000033);
constexpr NTSTATUS kNameNotFound = static_cast<NTSTATUS>(0xC0000034);
constexpr NTSTATUS kNameCollision = static_cast<NTSTATUS>(0xC0000035);
constexpr NTSTATUS kPathInvalid = static_cast<NTSTATUS>(0xC0000039);
constexpr NTSTATUS kPathNotFound = static_cast<NTSTATUS>(0xC000003A);
constexpr NTSTATUS kPathSyntaxBad = static_cast<NTSTATUS>(0xC000003B);
constexpr NTSTATUS kSharingViolation = static_cast<NTSTATUS>(0xC0000043);
constexpr NTSTATUS kDeletePending = static_cast<NTSTATUS>(0xC0000056);
constexpr NTSTATUS kDiskFull = static_cast<NTSTATUS>(0xC000007F);
constexpr NTSTATUS kFileIsADirectory = static_cast<NTSTATUS>(0xC00000BA);
constexpr NTSTATUS kNotSameDevice = static_cast<NTSTATUS>(0xC00000D4);
constexpr NTSTATUS kDirectoryNotEmpty = static_cast<NTSTATUS>(0xC0000101);
constexpr NTSTATUS kNotADirectory = static_cast<NTSTATUS>(0xC0000103);
constexpr NTSTATUS kCannotDelete = static_cast<NTSTATUS>(0xC0000121);

bool failed(NTSTATUS st) { return st < 0; }
bool notFound(NTSTATUS st) {
  return st == kNameNotFound || st == kPathNotFound || st == kNoSuchFile || st == kDeletePending;
}

// FileDispositionInformationEx: the name goes at once (POSIX semantics), a
// read-only file included.
constexpr FILE_INFORMATION_CLASS kDispositionEx = static_cast<FILE_INFORMATION_CLASS>(64);
constexpr ULONG kDispositionDelete = 0x1;
constexpr ULONG kDispositionPosix = 0x2;
constexpr ULONG kDispositionIgnoreReadOnly = 0x10;

constexpr DWORD kReparseSymlink = 0xA000000C;     // IO_REPARSE_TAG_SYMLINK
constexpr DWORD kReparseMountPoint = 0xA0000003;  // IO_REPARSE_TAG_MOUNT_POINT (junction)

// 100-nanosecond ticks between 1601-01-01 and 1970-01-01.
constexpr int64_t kEpochTicks = 116444736000000000LL;

// The system's reason alone, in the words POSIX uses where it has the same
// condition.
Error statusErr(NTSTATUS st) {
  switch (st) {
    case kNameNotFound:
    case kPathNotFound:
    case kNoSuchFile:
    case kDeletePending: return Error::FromErrno(ENOENT);
    case kNameCollision: return Error::FromErrno(EEXIST);
    case kNotADirectory: return Error::FromErrno(ENOTDIR);
    case kFileIsADirectory: return Error::FromErrno(EISDIR);
    case kDirectoryNotEmpty: return Error::FromErrno(ENOTEMPTY);
    case kAccessDenied:
    case kCannotDelete:
    case kSharingViolation: return Error::FromErrno(EACCES);
    case kNameInvalid:
    case kPathInvalid:
    case kPathSyntaxBad:
    case kInvalidParameter: return Error::FromErrno(EINVAL);
    case kDiskFull: return Error::FromErrno(ENOSPC);
    case kNotSameDevice: return Error::FromErrno(EXDEV);
    default: return win32::FromCode(::RtlNtStatusToDosError(st), "");
  }
}

Error codeErr(DWORD code) {
  switch (code) {
    case ERROR_NEGATIVE_SEEK:
    case ERROR_INVALID_PARAMETER: return Error::FromErrno(EINVAL);
    case ERROR_INVALID_HANDLE: return Error::FromErrno(EBADF);
    case ERROR_DIR_NOT_EMPTY: return Error::FromErrno(ENOTEMPTY);
    default: return win32::FromCode(code, "");
  }
}

Error lastErr() { return codeErr(::GetLastError()); }

// A read or write the handle was not opened for is refused as POSIX refuses
// it (EBADF).
Error ioErr(DWORD code) { return code == ERROR_ACCESS_DENIED ? Error::FromErrno(EBADF) : codeErr(code); }

std::string context(std::string_view op, std::string_view rel) {
  std::string ctx(op);
  ctx.append(" ").append(rel);
  return ctx;
}

Error opErr(std::string_view op, std::string_view rel, const Error& cause) { return cause.Wrap(context(op, rel)); }

Error escapes(std::string_view op, std::string_view rel) {
  return Error::New(ErrorKind::kPermission, "path escapes from parent").Wrap(context(op, rel));
}

// Why one element cannot name a file on Windows as it is, or nullptr.
const char* nameRule(std::string_view e) {
  for (const char c : e) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || std::strchr("<>:\"|?*\\", c) != nullptr) return "character not allowed in a file name";
  }
  if (e.back() == '.' || e.back() == ' ') return "file name ends in a dot or a space";
  if (IsReservedDeviceName(e)) return "reserved device name";
  return nullptr;
}

// A clean relative path with "/" separators, checked element by element.
// "." alone (and "." elements) name the folder itself.
struct Name {
  std::vector<std::wstring> elems;

  bool self() const { return elems.empty(); }
  const std::wstring& last() const { return elems.back(); }
  // The first n elements joined with backslashes.
  std::wstring join(size_t n) const {
    std::wstring out;
    for (size_t i = 0; i < n; ++i) {
      if (i > 0) out += L'\\';
      out += elems[i];
    }
    return out;
  }
  std::wstring all() const { return join(elems.size()); }
};

Error parse(std::string_view op, std::string_view rel, bool selfOk, Name* out) {
  if (rel.empty() || rel.front() == '/' || rel.find('\0') != std::string_view::npos) {
    return opErr(op, rel, Error::FromErrno(EINVAL));
  }
  size_t start = 0;
  while (start <= rel.size()) {
    size_t slash = rel.find('/', start);
    if (slash == std::string_view::npos) slash = rel.size();
    const std::string_view e = rel.substr(start, slash - start);
    start = slash + 1;
    if (e.empty() || e == ".") continue;
    if (e == "..") return opErr(op, rel, Error::FromErrno(EINVAL));
    if (const char* why = nameRule(e)) {
      return opErr(op, rel, Error::New(ErrorKind::kInvalidArgument, why));
    }
    auto w = win32::Wide(e);
    if (!w.ok()) return opErr(op, rel, w.error());
    out->elems.push_back(std::move(w).value());
  }
  if (out->self() && !selfOk) return opErr(op, rel, Error::FromErrno(EINVAL));
  return Error();
}

struct NtOpen {
  ACCESS_MASK access = FILE_READ_ATTRIBUTES;
  ULONG disposition = FILE_OPEN;
  ULONG options = 0;
  ULONG attributes = FILE_ATTRIBUTE_NORMAL;
};

// Opens name relative to the folder dir (an empty name: dir itself again).
NTSTATUS ntOpen(HANDLE dir, const std::wstring& name, const NtOpen& o, UniqueHandle* out) {
  if (name.size() * sizeof(wchar_t) > std::numeric_limits<USHORT>::max() - sizeof(wchar_t)) return kNameInvalid;
  UNICODE_STRING us;
  us.Buffer = const_cast<wchar_t*>(name.c_str());
  us.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  us.MaximumLength = us.Length;
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &us, OBJ_CASE_INSENSITIVE, dir, nullptr);
  IO_STATUS_BLOCK io{};
  HANDLE h = nullptr;
  const NTSTATUS st = ::NtCreateFile(&h, o.access | SYNCHRONIZE, &oa, &io, nullptr, o.attributes, kShareAll,
                                     o.disposition, o.options | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  if (!failed(st)) out->reset(h);
  return st;
}

// The final path of what h is open on, as the system resolved it.
Result<std::wstring> finalPath(HANDLE h) {
  std::wstring buf(512, L'\0');
  for (int tries = 0; tries < 4; ++tries) {
    const DWORD n = ::GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()),
                                                FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return lastErr();
    if (n < buf.size()) {
      buf.resize(n);
      return buf;
    }
    buf.assign(n + 1, L'\0');
  }
  return Error::FromErrno(ENAMETOOLONG);
}

// Whether path is top or lies below it. Both come from the system in the
// same form, each element in its case on the disk, so they compare exactly.
bool within(std::wstring_view top, std::wstring_view path) {
  if (path.size() < top.size() || path.substr(0, top.size()) != top) return false;
  if (path.size() == top.size()) return true;
  return top.back() == L'\\' || path[top.size()] == L'\\';
}

// Whether path is the entry name directly in the folder at folder: the
// entry itself, not where a link of that name leads.
bool entryOf(std::wstring_view folder, std::wstring_view name, std::wstring_view path) {
  if (!within(folder, path) || path.size() == folder.size()) return false;
  std::wstring_view rest = path.substr(folder.size());
  if (rest.front() == L'\\') rest.remove_prefix(1);
  if (rest.find(L'\\') != std::wstring_view::npos) return false;
  return ::CompareStringOrdinal(rest.data(), static_cast<int>(rest.size()), name.data(), static_cast<int>(name.size()),
                                TRUE) == CSTR_EQUAL;
}

// Refuses h unless it lies at or below the folder root is open on.
Error checkBelow(HANDLE root, HANDLE h, std::string_view op, std::string_view rel) {
  auto top = finalPath(root);
  if (!top.ok()) return opErr(op, rel, top.error());
  auto at = finalPath(h);
  // What has no path on a disk (a device, a pipe) is not below the root.
  if (!at.ok() || !within(*top, *at)) return escapes(op, rel);
  return Error();
}

// Opens name below root and checks where the open led.
Result<UniqueHandle> openBelow(HANDLE root, std::string_view op, std::string_view rel, const std::wstring& name,
                               const NtOpen& o) {
  UniqueHandle h;
  const NTSTATUS st = ntOpen(root, name, o, &h);
  if (failed(st)) return opErr(op, rel, statusErr(st));
  if (Error e = checkBelow(root, h.get(), op, rel); !e.ok()) return e;
  return h;
}

// The folder that holds the last element of a name, opened below the root
// and checked (the root itself for a name of one element), with its final
// path.
struct Folder {
  UniqueHandle owned;
  HANDLE h = nullptr;
  std::wstring path;
};

Error folderOf(HANDLE root, std::string_view op, std::string_view rel, const Name& n, Folder* f) {
  auto top = finalPath(root);
  if (!top.ok()) return opErr(op, rel, top.error());
  if (n.elems.size() == 1) {
    f->h = root;
    f->path = std::move(top).value();
    return Error();
  }
  NtOpen o;
  o.options = FILE_DIRECTORY_FILE;
  const NTSTATUS st = ntOpen(root, n.join(n.elems.size() - 1), o, &f->owned);
  if (failed(st)) return opErr(op, rel, statusErr(st));
  auto at = finalPath(f->owned.get());
  if (!at.ok() || !within(*top, *at)) return escapes(op, rel);
  f->h = f->owned.get();
  f->path = std::move(at).value();
  return Error();
}

// Opens the last element of a name inside its folder as the entry itself
// (a link is not followed where the system can open it as itself; where it
// cannot, the name is refused).
Result<UniqueHandle> openEntry(const Folder& f, std::string_view op, std::string_view rel, const Name& n,
                               ACCESS_MASK access) {
  NtOpen o;
  o.access = access;
  o.options = FILE_OPEN_REPARSE_POINT;
  UniqueHandle h;
  const NTSTATUS st = ntOpen(f.h, n.last(), o, &h);
  if (failed(st)) return opErr(op, rel, statusErr(st));
  auto at = finalPath(h.get());
  if (!at.ok() || !entryOf(f.path, n.last(), *at)) return escapes(op, rel);
  return h;
}

SysTime fromTicks(int64_t ticks) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 100;
  int64_t since = ticks - kEpochTicks;
  if (since > kMax) since = kMax;
  if (since < -kMax) since = -kMax;
  return SysTime(std::chrono::nanoseconds(since * 100));
}

SysTime fromFileTime(const FILETIME& ft) {
  return fromTicks(static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime));
}

// Ticks for a time to set; never 0, which would mean "leave as it is".
LONGLONG toTicks(SysTime t) {
  const int64_t ns = t.time_since_epoch().count();
  int64_t ticks = ns / 100;
  if (ns % 100 < 0) --ticks;
  ticks += kEpochTicks;
  return ticks < 1 ? 1 : ticks;
}

uint32_t modeOf(DWORD attrs, DWORD tag) {
  if ((attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && (tag == kReparseSymlink || tag == kReparseMountPoint)) {
    return kModeLink | 0777;
  }
  if ((attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) return kModeFolder | 0755;
  return kModeRegular | ((attrs & FILE_ATTRIBUTE_READONLY) != 0 ? 0444 : 0644);
}

Result<FileStat> statOf(HANDLE h) {
  const DWORD type = ::GetFileType(h);
  if (type == FILE_TYPE_CHAR || type == FILE_TYPE_PIPE) {
    FileStat st;
    st.mode = (type == FILE_TYPE_CHAR ? kModeCharDevice : kModeFifo) | 0666;
    return st;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) return lastErr();
  DWORD tag = 0;
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    FILE_ATTRIBUTE_TAG_INFO t{};
    if (::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &t, sizeof t)) tag = t.ReparseTag;
  }
  FileStat st;
  st.mode = modeOf(info.dwFileAttributes, tag);
  if (st.IsRegular()) {
    st.size = static_cast<int64_t>((static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
  }
  st.modified = fromFileTime(info.ftLastWriteTime);
  st.accessed = fromFileTime(info.ftLastAccessTime);
  st.id.device = info.dwVolumeSerialNumber;
  st.id.index = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return st;
}

// Whether h is a file with the read-only attribute. Windows refuses to
// write such a file whoever asks; the check here keeps that where the
// system would not (Wine run by the Linux administrator).
bool readOnly(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info{};
  return ::GetFileInformationByHandle(h, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0 &&
         (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

Result<DiskSpace> spaceOf(HANDLE h) {
  FILE_FS_FULL_SIZE_INFORMATION fs{};
  IO_STATUS_BLOCK io{};
  const NTSTATUS st = ::NtQueryVolumeInformationFile(h, &io, &fs, sizeof fs, FileFsFullSizeInformation);
  if (failed(st)) return statusErr(st);
  DiskSpace d;
  d.block_size = static_cast<uint64_t>(fs.SectorsPerAllocationUnit) * fs.BytesPerSector;
  d.fragment_size = d.block_size;
  d.blocks = static_cast<uint64_t>(fs.TotalAllocationUnits.QuadPart);
  d.blocks_free = static_cast<uint64_t>(fs.ActualAvailableAllocationUnits.QuadPart);
  d.blocks_avail = static_cast<uint64_t>(fs.CallerAvailableAllocationUnits.QuadPart);
  DWORD serial = 0;
  DWORD nameMax = 0;
  DWORD flags = 0;
  if (::GetVolumeInformationByHandleW(h, nullptr, 0, &serial, &nameMax, &flags, nullptr, 0)) {
    d.fsid = serial;
    d.name_max = nameMax;
    d.read_only = (flags & FILE_READ_ONLY_VOLUME) != 0;
  }
  return d;
}

// Marks the open entry h for removal. A read-only file is removed as on
// POSIX, where a file's own mode does not protect it from removal.
Error dispose(HANDLE h) {
  IO_STATUS_BLOCK io{};
  ULONG flags = kDispositionDelete | kDispositionPosix | kDispositionIgnoreReadOnly;
  NTSTATUS st = ::NtSetInformationFile(h, &io, &flags, sizeof flags, kDispositionEx);
  if (!failed(st)) return Error();
  // Systems without the extended form (or without all of its flags): lift
  // the read-only attribute for the removal and put it back when the
  // removal fails.
  FILE_BASIC_INFO basic{};
  const bool readOnly = ::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) &&
                        (basic.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0 &&
                        (basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  FILE_BASIC_INFO lifted{};
  if (readOnly) {
    lifted.FileAttributes = basic.FileAttributes & ~FILE_ATTRIBUTE_READONLY;
    if (lifted.FileAttributes == 0) lifted.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    ::SetFileInformationByHandle(h, FileBasicInfo, &lifted, sizeof lifted);
  }
  BOOLEAN del = TRUE;  // FILE_DISPOSITION_INFORMATION
  st = ::NtSetInformationFile(h, &io, &del, sizeof del, FileDispositionInformation);
  if (!failed(st)) return Error();
  Error e = statusErr(st);
  if (readOnly) {
    lifted.FileAttributes = basic.FileAttributes;
    ::SetFileInformationByHandle(h, FileBasicInfo, &lifted, sizeof lifted);
  }
  return e;
}

DWORD chunk(size_t n) { return static_cast<DWORD>(std::min<size_t>(n, size_t{1} << 30)); }

OVERLAPPED at(int64_t offset) {
  OVERLAPPED ov{};
  ov.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset));
  ov.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
  return ov;
}

// Keeps a synchronous handle's position across a positioned read or write,
// which the system would otherwise leave after the bytes moved. (A
// sequential call on the same handle at the same moment may see the
// position move meanwhile; the file system unit never mixes the two on one
// handle at once.)
class KeepPosition {
 public:
  explicit KeepPosition(HANDLE h) : h_(h) { kept_ = ::SetFilePointerEx(h_, LARGE_INTEGER{}, &pos_, FILE_CURRENT); }
  ~KeepPosition() {
    if (kept_) ::SetFilePointerEx(h_, pos_, nullptr, FILE_BEGIN);
  }
  KeepPosition(const KeepPosition&) = delete;
  KeepPosition& operator=(const KeepPosition&) = delete;

 private:
  HANDLE h_;
  LARGE_INTEGER pos_{};
  BOOL kept_ = FALSE;
};

}  // namespace

// ---- FileHandle

FileHandle::~FileHandle() {
  if (h_ != kNoFile) ::CloseHandle(h_);
}

FileHandle::FileHandle(FileHandle&& o) noexcept : h_(std::exchange(o.h_, kNoFile)) {}

FileHandle& FileHandle::operator=(FileHandle&& o) noexcept {
  if (this != &o) {
    if (h_ != kNoFile) ::CloseHandle(h_);
    h_ = std::exchange(o.h_, kNoFile);
  }
  return *this;
}

Result<size_t> FileHandle::Read(void* buf, size_t n) {
  DWORD got = 0;
  if (!::ReadFile(h_, buf, chunk(n), &got, nullptr)) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_HANDLE_EOF || err == ERROR_BROKEN_PIPE) return size_t{0};
    return ioErr(err);
  }
  return static_cast<size_t>(got);
}

Result<size_t> FileHandle::Write(const void* buf, size_t n) {
  DWORD put = 0;
  if (!::WriteFile(h_, buf, chunk(n), &put, nullptr)) return ioErr(::GetLastError());
  return static_cast<size_t>(put);
}

Result<size_t> FileHandle::ReadAt(void* buf, size_t n, int64_t offset) {
  if (offset < 0) return Error::FromErrno(EINVAL);
  const KeepPosition keep(h_);
  OVERLAPPED ov = at(offset);
  DWORD got = 0;
  if (!::ReadFile(h_, buf, chunk(n), &got, &ov)) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_HANDLE_EOF) return size_t{0};
    return ioErr(err);
  }
  return static_cast<size_t>(got);
}

Result<size_t> FileHandle::WriteAt(const void* buf, size_t n, int64_t offset) {
  if (offset < 0) return Error::FromErrno(EINVAL);
  const KeepPosition keep(h_);
  OVERLAPPED ov = at(offset);
  DWORD put = 0;
  if (!::WriteFile(h_, buf, chunk(n), &put, &ov)) return ioErr(::GetLastError());
  return static_cast<size_t>(put);
}

Result<int64_t> FileHandle::Seek(int64_t offset, Whence whence) {
  const DWORD method = whence == Whence::kStart ? FILE_BEGIN : whence == Whence::kCurrent ? FILE_CURRENT : FILE_END;
  LARGE_INTEGER dist;
  dist.QuadPart = offset;
  LARGE_INTEGER pos{};
  if (!::SetFilePointerEx(h_, dist, &pos, method)) return lastErr();
  return static_cast<int64_t>(pos.QuadPart);
}

Error FileHandle::Truncate(int64_t size) {
  if (size < 0) return Error::FromErrno(EINVAL);
  FILE_END_OF_FILE_INFO eof{};
  eof.EndOfFile.QuadPart = size;
  if (!::SetFileInformationByHandle(h_, FileEndOfFileInfo, &eof, sizeof eof)) return lastErr();
  return Error();
}

Result<FileStat> FileHandle::Stat() const { return statOf(h_); }

Error FileHandle::Sync() {
  if (::FlushFileBuffers(h_)) return Error();
  const DWORD err = ::GetLastError();
  // A handle opened without write access wrote nothing to flush.
  if (err == ERROR_ACCESS_DENIED) return Error();
  return codeErr(err);
}

Result<DiskSpace> FileHandle::Space() const { return spaceOf(h_); }

Error FileHandle::Close() {
  if (h_ == kNoFile) return Error::FromErrno(EBADF);
  if (!::CloseHandle(std::exchange(h_, kNoFile))) return lastErr();
  return Error();
}

// ---- Listing

Result<Listing> Listing::Open(const FileHandle& folder) {
  // A handle of its own on the same folder, so that its position is its
  // own.
  NtOpen o;
  o.access = FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES;
  o.options = FILE_DIRECTORY_FILE;
  UniqueHandle h;
  const NTSTATUS st = ntOpen(folder.native(), L"", o, &h);
  if (failed(st)) return statusErr(st);
  Listing l;
  l.h_ = FileHandle(h.release());
  return l;
}

Result<std::vector<DirEntry>> Listing::Next(size_t max) {
  if (max == 0) max = 1;
  std::vector<DirEntry> out;
  if (!h_.valid()) return Error::FromErrno(EBADF);
  if (end_) return out;
  const HANDLE h = h_.native();
  BY_HANDLE_FILE_INFORMATION folder{};
  const uint64_t volume = ::GetFileInformationByHandle(h, &folder) ? folder.dwVolumeSerialNumber : 0;
  // The system reads each entry's attributes as it hands the entry over,
  // so an entry removed before the call that reads it is never shown. No
  // call is given room for more entries than are still wanted (every entry
  // takes at least kMinEntry bytes), so nothing is read ahead and held
  // between batches; the last few come one per call, which is slow under
  // Wine.
  constexpr size_t kNameAt = offsetof(FILE_ID_BOTH_DIR_INFORMATION, FileName);
  constexpr size_t kMinEntry = (kNameAt + sizeof(wchar_t) + 7) / 8 * 8;
  constexpr size_t kMaxEntry = (kNameAt + 255 * sizeof(wchar_t) + 7) / 8 * 8;
  constexpr size_t kMaxRead = 64 * 1024;
  std::unique_ptr<unsigned char[]> buf(new unsigned char[kMaxRead]);
  while (out.size() < max) {
    const size_t room = std::min(max - out.size(), kMaxRead / kMinEntry) * kMinEntry;
    const bool single = room < kMaxEntry;
    const size_t size = single ? kMaxRead : std::min(room, kMaxRead);
    IO_STATUS_BLOCK io{};
    const NTSTATUS st = ::NtQueryDirectoryFile(h, nullptr, nullptr, nullptr, &io, buf.get(), static_cast<ULONG>(size),
                                               FileIdBothDirectoryInformation, single ? TRUE : FALSE, nullptr, FALSE);
    if (st == kNoMoreFiles || st == kNoSuchFile) {
      end_ = true;
      break;
    }
    if (failed(st)) return statusErr(st);
    for (size_t at = 0;;) {
      const auto* e = reinterpret_cast<const FILE_ID_BOTH_DIR_INFORMATION*>(buf.get() + at);
      const std::wstring_view name(e->FileName, e->FileNameLength / sizeof(wchar_t));
      if (name != L"." && name != L"..") {
        DirEntry d;
        d.name = win32::Utf8(name);
        // For a reparse point the entry carries its tag where extended
        // attributes' size would be.
        d.stat.mode = modeOf(e->FileAttributes, e->EaSize);
        if (d.stat.IsRegular()) d.stat.size = e->EndOfFile.QuadPart;
        d.stat.modified = fromTicks(e->LastWriteTime.QuadPart);
        d.stat.accessed = fromTicks(e->LastAccessTime.QuadPart);
        d.stat.id.device = volume;
        d.stat.id.index = static_cast<uint64_t>(e->FileId.QuadPart);
        out.push_back(std::move(d));
      }
      if (e->NextEntryOffset == 0) break;
      at += e->NextEntryOffset;
    }
  }
  return out;
}

// ---- RootDir

void RootDir::TEST_ForceWalk(bool) {}

Result<RootDir> RootDir::Open(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return opErr("open", path, Error::FromErrno(EINVAL));
  auto w = win32::Wide(path);
  if (!w.ok()) return opErr("open", path, w.error());
  UniqueHandle h(::CreateFileW(w->c_str(), FILE_READ_ATTRIBUTES | SYNCHRONIZE, kShareAll, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return opErr("open", path, lastErr());
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h.get(), &info)) return opErr("open", path, lastErr());
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return opErr("open", path, Error::FromErrno(ENOTDIR));
  }
  return RootDir(FileHandle(h.release()));
}

Result<FileHandle> RootDir::Open(std::string_view rel, const OpenOptions& opts) const {
  Name n;
  if (Error e = parse("open", rel, true, &n); !e.ok()) return e;
  const HANDLE root = h_.native();
  NtOpen o;
  switch (opts.access) {
    case Access::kExamine: o.access = FILE_READ_ATTRIBUTES; break;
    case Access::kRead: o.access = FILE_GENERIC_READ; break;
    case Access::kWrite: o.access = FILE_READ_ATTRIBUTES; break;
    case Access::kReadWrite: o.access = FILE_GENERIC_READ; break;
  }
  const bool writing = opts.access == Access::kWrite || opts.access == Access::kReadWrite;
  if (writing) {
    // Appending without the right to write elsewhere: every write goes to
    // the end. Emptying the file needs that right.
    o.access |= FILE_WRITE_ATTRIBUTES | FILE_WRITE_EA | FILE_APPEND_DATA | READ_CONTROL;
    if (!opts.append || opts.truncate) o.access |= FILE_WRITE_DATA;
    // A folder is not opened for writing, as on POSIX.
    o.options |= FILE_NON_DIRECTORY_FILE;
  }
  if (opts.folder) o.options |= FILE_DIRECTORY_FILE;
  if (!opts.follow) o.options |= FILE_OPEN_REPARSE_POINT;

  if (!opts.create && !opts.truncate) {
    auto h = openBelow(root, "open", rel, n.all(), o);
    if (!h.ok()) return h.error();
    if (writing && readOnly(h->get())) return opErr("open", rel, Error::FromErrno(EACCES));
    if (!opts.follow && opts.access != Access::kExamine) {
      auto st = statOf(h->get());
      if (st.ok() && st->IsLink()) return opErr("open", rel, Error::New(ErrorKind::kInvalidArgument, "is a symbolic link"));
    }
    return FileHandle(h->release());
  }

  // An open that creates or empties: the folder first, then a look at what
  // the name leads to, so that no link takes the change elsewhere.
  if (n.self()) return opErr("open", rel, Error::FromErrno(EISDIR));
  Folder f;
  if (Error e = folderOf(root, "open", rel, n, &f); !e.ok()) return e;
  UniqueHandle probe;
  const NTSTATUS seen = ntOpen(f.h, n.last(), NtOpen{}, &probe);
  if (!failed(seen)) {
    if (Error e = checkBelow(root, probe.get(), "open", rel); !e.ok()) return e;
    if (opts.create && opts.exclusive) return opErr("open", rel, Error::FromErrno(EEXIST));
    if (writing && readOnly(probe.get())) return opErr("open", rel, Error::FromErrno(EACCES));
    o.disposition = opts.truncate ? FILE_OVERWRITE : FILE_OPEN;
  } else if (notFound(seen)) {
    if (!opts.create) return opErr("open", rel, statusErr(seen));
    // Made new, never through a name that leads elsewhere (a link whose
    // target is missing counts as there).
    o.disposition = FILE_CREATE;
    if ((opts.perm & 0200) == 0) o.attributes = FILE_ATTRIBUTE_READONLY;
  } else {
    return opErr("open", rel, statusErr(seen));
  }
  probe.reset();
  UniqueHandle h;
  const NTSTATUS st = ntOpen(f.h, n.last(), o, &h);
  if (failed(st)) return opErr("open", rel, statusErr(st));
  // The name may have been swapped for a link in between.
  if (Error e = checkBelow(root, h.get(), "open", rel); !e.ok()) return e;
  return FileHandle(h.release());
}

Result<FileStat> RootDir::Stat(std::string_view rel, bool follow) const {
  const std::string_view op = follow ? "stat" : "lstat";
  Name n;
  if (Error e = parse(op, rel, true, &n); !e.ok()) return e;
  const HANDLE root = h_.native();
  if (n.self()) {
    auto st = statOf(root);
    if (!st.ok()) return opErr(op, rel, st.error());
    return st;
  }
  NtOpen o;
  if (!follow) o.options = FILE_OPEN_REPARSE_POINT;
  auto h = openBelow(root, op, rel, n.all(), o);
  if (!h.ok()) return h.error();
  auto st = statOf(h->get());
  if (!st.ok()) return opErr(op, rel, st.error());
  return st;
}

Result<DiskSpace> RootDir::Space(std::string_view rel) const {
  Name n;
  if (Error e = parse("statvfs", rel, true, &n); !e.ok()) return e;
  const HANDLE root = h_.native();
  UniqueHandle held;
  HANDLE target = root;
  if (!n.self()) {
    auto h = openBelow(root, "open", rel, n.all(), NtOpen{});
    if (!h.ok()) return h.error();
    held = std::move(h).value();
    target = held.get();
  }
  auto d = spaceOf(target);
  if (!d.ok()) return opErr("statvfs", rel, d.error());
  return d;
}

Error RootDir::Mkdir(std::string_view rel, uint32_t /*perm*/) const {
  Name n;
  if (Error e = parse("mkdir", rel, false, &n); !e.ok()) return e;
  Folder f;
  if (Error e = folderOf(h_.native(), "mkdir", rel, n, &f); !e.ok()) return e;
  NtOpen o;
  o.disposition = FILE_CREATE;
  o.options = FILE_DIRECTORY_FILE;
  UniqueHandle h;
  const NTSTATUS st = ntOpen(f.h, n.last(), o, &h);
  if (failed(st)) return opErr("mkdir", rel, statusErr(st));
  return Error();
}

Error RootDir::Remove(std::string_view rel) const {
  Name n;
  if (Error e = parse("remove", rel, false, &n); !e.ok()) return e;
  Folder f;
  if (Error e = folderOf(h_.native(), "remove", rel, n, &f); !e.ok()) return e;
  auto h = openEntry(f, "remove", rel, n, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES);
  if (!h.ok()) return h.error();
  if (Error e = dispose(h->get()); !e.ok()) return opErr("remove", rel, e);
  return Error();
}

Error RootDir::RemoveIfSame(std::string_view rel, const FileId& id) const {
  Name n;
  if (Error e = parse("remove", rel, false, &n); !e.ok()) return e;
  Folder f;
  if (Error e = folderOf(h_.native(), "remove", rel, n, &f); !e.ok()) return e;
  auto h = openEntry(f, "remove", rel, n, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES);
  if (!h.ok()) return h.error();
  // The check and the removal go through one handle: no other file can
  // take the name in between.
  auto st = statOf(h->get());
  if (!st.ok()) return opErr("remove", rel, st.error());
  if (st->id != id) return opErr("remove", rel, Error::FromErrno(ENOENT));
  if (Error e = dispose(h->get()); !e.ok()) return opErr("remove", rel, e);
  return Error();
}

Error RootDir::Rename(std::string_view from, std::string_view to, bool replace) const {
  Name a;
  if (Error e = parse("rename", from, false, &a); !e.ok()) return e;
  Name b;
  if (Error e = parse("rename", to, false, &b); !e.ok()) return e;
  const HANDLE root = h_.native();
  Folder fa;
  if (Error e = folderOf(root, "rename", from, a, &fa); !e.ok()) return e;
  auto src = openEntry(fa, "rename", from, a, DELETE | FILE_READ_ATTRIBUTES);
  if (!src.ok()) return src.error();
  Folder fb;
  if (Error e = folderOf(root, "rename", to, b, &fb); !e.ok()) return e;
  // The new name is given relative to the target folder's handle.
  const std::wstring& name = b.last();
  const size_t bytes = name.size() * sizeof(wchar_t);
  std::vector<unsigned char> buf(sizeof(FILE_RENAME_INFORMATION) + bytes);
  auto* info = reinterpret_cast<FILE_RENAME_INFORMATION*>(buf.data());
  info->ReplaceIfExists = replace ? TRUE : FALSE;
  info->RootDirectory = fb.h;
  info->FileNameLength = static_cast<ULONG>(bytes);
  std::memcpy(info->FileName, name.data(), bytes);
  IO_STATUS_BLOCK io{};
  const NTSTATUS st =
      ::NtSetInformationFile(src->get(), &io, info, static_cast<ULONG>(buf.size()), FileRenameInformation);
  if (failed(st)) return opErr("rename", from, statusErr(st));
  return Error();
}

Error RootDir::SetMode(std::string_view rel, uint32_t perm) const {
  Name n;
  if (Error e = parse("chmod", rel, true, &n); !e.ok()) return e;
  NtOpen o;
  o.access = FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES;
  auto h = openBelow(h_.native(), "open", rel, n.all(), o);
  if (!h.ok()) return h.error();
  FILE_BASIC_INFO basic{};
  if (!::GetFileInformationByHandleEx(h->get(), FileBasicInfo, &basic, sizeof basic)) {
    return opErr("chmod", rel, lastErr());
  }
  // The attribute has no meaning for a folder's contents: folders keep
  // theirs.
  if ((basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return Error();
  DWORD attrs = basic.FileAttributes & ~(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_NORMAL);
  if ((perm & 0200) == 0) attrs |= FILE_ATTRIBUTE_READONLY;
  if (attrs == 0) attrs = FILE_ATTRIBUTE_NORMAL;
  if (attrs == basic.FileAttributes) return Error();
  FILE_BASIC_INFO set{};  // times of 0 stay as they are
  set.FileAttributes = attrs;
  if (!::SetFileInformationByHandle(h->get(), FileBasicInfo, &set, sizeof set)) return opErr("chmod", rel, lastErr());
  return Error();
}

Error RootDir::SetTimes(std::string_view rel, SysTime accessed, SysTime modified) const {
  Name n;
  if (Error e = parse("chtimes", rel, true, &n); !e.ok()) return e;
  NtOpen o;
  o.access = FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES;
  auto h = openBelow(h_.native(), "open", rel, n.all(), o);
  if (!h.ok()) return h.error();
  FILE_BASIC_INFO set{};  // creation and change times and attributes of 0 stay
  set.LastAccessTime.QuadPart = toTicks(accessed);
  set.LastWriteTime.QuadPart = toTicks(modified);
  if (!::SetFileInformationByHandle(h->get(), FileBasicInfo, &set, sizeof set)) {
    return opErr("chtimes", rel, lastErr());
  }
  return Error();
}

}  // namespace tb::platform
