/*
 * Maps between SFTP status codes and error values, turns a FileInfo into the wire attribute block
 * and the ls-style long name, and gives FileHandle default reads and writes that refuse.
 * StatusError and StatusCodeOf undo each other for the three codes with a matching error kind.
 * Every other code becomes kOther on the way in and SSH_FX_FAILURE on the way out.
 */
#include "sftpd/engine/types.h"

#include <cstdio>
#include <ctime>

#include "base/timefmt.h"
#include "sftpd/engine/handlers.h"
#include "sftpd/engine/protocol.h"

namespace tb::sftpd::engine {

std::string_view StatusText(uint32_t code) {
  switch (code) {
    case SSH_FX_OK: return "success";
    case SSH_FX_EOF: return "end of file";
    case SSH_FX_NO_SUCH_FILE: return "no such file";
    case SSH_FX_PERMISSION_DENIED: return "permission denied";
    case SSH_FX_FAILURE: return "failure";
    case SSH_FX_BAD_MESSAGE: return "bad message";
    case SSH_FX_NO_CONNECTION: return "no connection";
    case SSH_FX_CONNECTION_LOST: return "connection lost";
    case SSH_FX_OP_UNSUPPORTED: return "operation unsupported";
    default: return "unknown status";
  }
}

Error StatusError(uint32_t code, std::string_view text) {
  // An empty text falls back to the code's standard phrase, so the error always carries a message.
  std::string msg(text.empty() ? StatusText(code) : text);
  switch (code) {
    case SSH_FX_NO_SUCH_FILE: return Error::New(ErrorKind::kNotFound, msg);
    case SSH_FX_PERMISSION_DENIED: return Error::New(ErrorKind::kPermission, msg);
    case SSH_FX_OP_UNSUPPORTED: return Error::New(ErrorKind::kUnsupported, msg);
    default: return Error::New(ErrorKind::kOther, msg);
  }
}

uint32_t StatusCodeOf(const Error& err) {
  if (err.ok()) return SSH_FX_OK;
  if (err.Is(ErrorKind::kNotFound)) return SSH_FX_NO_SUCH_FILE;
  if (err.Is(ErrorKind::kPermission)) return SSH_FX_PERMISSION_DENIED;
  if (err.Is(ErrorKind::kUnsupported)) return SSH_FX_OP_UNSUPPORTED;
  // Any other kind, including a kOther made from EOF or BAD_MESSAGE, goes out as SSH_FX_FAILURE.
  return SSH_FX_FAILURE;
}

FileAttrs FileInfo::ToAttrs() const {
  FileAttrs a;
  // All four groups are announced because a FileInfo holds every field; the extended flag is never
  // set.
  a.flags = SSH_FILEXFER_ATTR_SIZE | SSH_FILEXFER_ATTR_UIDGID | SSH_FILEXFER_ATTR_PERMISSIONS |
            SSH_FILEXFER_ATTR_ACMODTIME;
  // A negative size has no wire form and is sent as 0.
  a.size = size < 0 ? 0 : static_cast<uint64_t>(size);
  a.uid = uid;
  a.gid = gid;
  a.permissions = mode;
  // SFTP v3 times are 32-bit; clamp rather than wrap.
  auto clamp = [](int64_t t) -> uint32_t { return t < 0 ? 0 : t > 0xffffffffLL ? 0xffffffffU : static_cast<uint32_t>(t); };
  // An atime of 0 falls back to mtime, so an entry with only a modification time reports it for
  // both.
  a.atime = clamp(atime != 0 ? atime : mtime);
  a.mtime = clamp(mtime);
  return a;
}

std::string FileInfo::Longname() const {
  // The type bits of the mode as SFTP carries it (the Unix layout).
  constexpr uint32_t kType = 0170000;
  char perms[11] = "----------";
  switch (mode & kType) {
    case 0040000: perms[0] = 'd'; break;
    case 0120000: perms[0] = 'l'; break;
    case 0020000: perms[0] = 'c'; break;
    case 0060000: perms[0] = 'b'; break;
    case 0010000: perms[0] = 'p'; break;
    case 0140000: perms[0] = 's'; break;
    default: break;
  }
  const char rwx[] = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) {
    // The bit 0400 >> i selects owner read at i=0 down to other execute at i=8, so mode 0100644
    // yields "-rw-r--r--".
    if (mode & (0400u >> i)) perms[1 + i] = rwx[i];
  }
  time_t t = static_cast<time_t>(mtime);
  const std::tm tm = UtcFields(mtime);
  char when[32];
  time_t now = ::time(nullptr);
  // Like ls: the year instead of the time for dates more than six months away.
  constexpr time_t kHalfYear = 182 * 24 * 3600;
  // The day padded with a blank by hand: not every C library knows "%e".
  char month[8], last[16];
  strftime(month, sizeof month, "%b", &tm);
  // Times within 182 days either side of now show hours and minutes. Others show the year after a
  // blank, so both forms take five characters.
  if (t > now - kHalfYear && t < now + kHalfYear) {
    strftime(last, sizeof last, "%H:%M", &tm);
  } else {
    strftime(last, sizeof last, " %Y", &tm);
  }
  // Month, then the day padded to two columns, then the time or year, as in "Mar  5 14:07".
  snprintf(when, sizeof when, "%s %2d %s", month, tm.tm_mday, last);
  char head[128];
  // Numeric owner and group ids fill the user and group columns, and the entry name follows the
  // fixed-width head.
  snprintf(head, sizeof head, "%s %4u %-8u %-8u %8lld %s ", perms, nlink, uid, gid,
           static_cast<long long>(size), when);
  return head + name;
}

Result<size_t> FileHandle::ReadAt(std::span<char>, int64_t) {
  // A handle opened only for writing need not override ReadAt: the client then gets
  // PERMISSION_DENIED.
  return StatusError(SSH_FX_PERMISSION_DENIED, "file is not open for reading");
}

Result<size_t> FileHandle::WriteAt(std::string_view, int64_t) {
  // Likewise a read-only handle refuses writes with PERMISSION_DENIED unless it overrides WriteAt.
  return StatusError(SSH_FX_PERMISSION_DENIED, "file is not open for writing");
}

}  // namespace tb::sftpd::engine
