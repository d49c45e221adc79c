// SFTP version 3 wire constants: packet types, status codes, attribute and
// open flags, and the limits this server applies to every connection.
// Plain constants; safe to use from any thread.
#ifndef TB_SFTPD_ENGINE_PROTOCOL_H_
#define TB_SFTPD_ENGINE_PROTOCOL_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tb::sftpd::engine {

// Packet types.
inline constexpr uint8_t SSH_FXP_INIT = 1;
inline constexpr uint8_t SSH_FXP_VERSION = 2;
inline constexpr uint8_t SSH_FXP_OPEN = 3;
inline constexpr uint8_t SSH_FXP_CLOSE = 4;
inline constexpr uint8_t SSH_FXP_READ = 5;
inline constexpr uint8_t SSH_FXP_WRITE = 6;
inline constexpr uint8_t SSH_FXP_LSTAT = 7;
inline constexpr uint8_t SSH_FXP_FSTAT = 8;
inline constexpr uint8_t SSH_FXP_SETSTAT = 9;
inline constexpr uint8_t SSH_FXP_FSETSTAT = 10;
inline constexpr uint8_t SSH_FXP_OPENDIR = 11;
inline constexpr uint8_t SSH_FXP_READDIR = 12;
inline constexpr uint8_t SSH_FXP_REMOVE = 13;
inline constexpr uint8_t SSH_FXP_MKDIR = 14;
inline constexpr uint8_t SSH_FXP_RMDIR = 15;
inline constexpr uint8_t SSH_FXP_REALPATH = 16;
inline constexpr uint8_t SSH_FXP_STAT = 17;
inline constexpr uint8_t SSH_FXP_RENAME = 18;
inline constexpr uint8_t SSH_FXP_READLINK = 19;
inline constexpr uint8_t SSH_FXP_SYMLINK = 20;
inline constexpr uint8_t SSH_FXP_STATUS = 101;
inline constexpr uint8_t SSH_FXP_HANDLE = 102;
inline constexpr uint8_t SSH_FXP_DATA = 103;
inline constexpr uint8_t SSH_FXP_NAME = 104;
inline constexpr uint8_t SSH_FXP_ATTRS = 105;
inline constexpr uint8_t SSH_FXP_EXTENDED = 200;
inline constexpr uint8_t SSH_FXP_EXTENDED_REPLY = 201;

// Status codes.
inline constexpr uint32_t SSH_FX_OK = 0;
inline constexpr uint32_t SSH_FX_EOF = 1;
inline constexpr uint32_t SSH_FX_NO_SUCH_FILE = 2;
inline constexpr uint32_t SSH_FX_PERMISSION_DENIED = 3;
inline constexpr uint32_t SSH_FX_FAILURE = 4;
inline constexpr uint32_t SSH_FX_BAD_MESSAGE = 5;
inline constexpr uint32_t SSH_FX_NO_CONNECTION = 6;
inline constexpr uint32_t SSH_FX_CONNECTION_LOST = 7;
inline constexpr uint32_t SSH_FX_OP_UNSUPPORTED = 8;

// Attribute flags.
inline constexpr uint32_t SSH_FILEXFER_ATTR_SIZE = 0x00000001;
inline constexpr uint32_t SSH_FILEXFER_ATTR_UIDGID = 0x00000002;
inline constexpr uint32_t SSH_FILEXFER_ATTR_PERMISSIONS = 0x00000004;
inline constexpr uint32_t SSH_FILEXFER_ATTR_ACMODTIME = 0x00000008;
inline constexpr uint32_t SSH_FILEXFER_ATTR_EXTENDED = 0x80000000;

// Open flags (pflags).
inline constexpr uint32_t SSH_FXF_READ = 0x00000001;
inline constexpr uint32_t SSH_FXF_WRITE = 0x00000002;
inline constexpr uint32_t SSH_FXF_APPEND = 0x00000004;
inline constexpr uint32_t SSH_FXF_CREAT = 0x00000008;
inline constexpr uint32_t SSH_FXF_TRUNC = 0x00000010;
inline constexpr uint32_t SSH_FXF_EXCL = 0x00000020;

inline constexpr uint32_t kProtocolVersion = 3;

// The largest packet body (type byte onwards) accepted from a client: one
// write of kMaxData bytes plus its header fits with room to spare.
inline constexpr size_t kMaxPacket = 256 * 1024 + 1024;
// The largest read or write payload, advertised through limits@openssh.com
// so clients raise their request size to it.
inline constexpr size_t kMaxData = 255 * 1024;
// Open file and folder handles per connection, across all its channels;
// every handle of a file is an open descriptor of this process. Clients
// hold one or two per transfer they run at once (OpenSSH sftp, WinSCP,
// FileZilla, lftp and rclone run parallel transfers on connections of their
// own); mounts such as sshfs hold one per file a local program keeps open,
// where a few dozen is already heavy use. 64 covers them with room to spare
// and keeps one connection's worst case at 65 descriptors (with its socket),
// a sixteenth of the common soft limit of 1024, instead of 8 channels of
// 1024 handles each.
inline constexpr size_t kMaxHandles = 64;
// Entries in one READDIR reply.
inline constexpr size_t kDirBatch = 128;

inline constexpr std::string_view kExtPosixRename = "posix-rename@openssh.com";
inline constexpr std::string_view kExtLimits = "limits@openssh.com";
inline constexpr std::string_view kExtStatvfs = "statvfs@openssh.com";

// f_flag bits of a statvfs@openssh.com reply.
inline constexpr uint64_t SSH2_FXE_STATVFS_ST_RDONLY = 0x1;
inline constexpr uint64_t SSH2_FXE_STATVFS_ST_NOSUID = 0x2;

// The short text sent with a status code.
std::string_view StatusText(uint32_t code);

}  // namespace tb::sftpd::engine

#endif  // TB_SFTPD_ENGINE_PROTOCOL_H_
