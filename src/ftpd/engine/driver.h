// The FTP engine's view of the program around it: its settings, the driver
// whose callbacks it makes, the per-client context it hands to the driver,
// and the file system a logged-in client works on.
//
// The engine knows nothing of accounts, guards or activity-log events; it
// calls the Driver, and through the FileSystem it reads and writes files.
// Every callback and every FileSystem/File operation may be called from the
// client's control thread or its transfer thread, for many clients at once:
// implementations must be thread-safe.
#ifndef TB_FTPD_ENGINE_DRIVER_H_
#define TB_FTPD_ENGINE_DRIVER_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"
#include "platform/handle.h"

namespace tb::ftpd::engine {

class TLSConfig;

enum class TLSRequirement {
  kNone,       // plain FTP; AUTH TLS is offered only if the driver has TLS
  kMandatory,  // explicit FTPS: login and transfers only over TLS
  kImplicit,   // TLS from the first byte of every connection
};

struct Settings {
  // Where the listener is, as text (informational: the caller owns it).
  std::string listen_addr;
  // The IPv4 address announced in PASV replies; empty: the control
  // connection's local address.
  std::string public_host;
  // Shown as the last line of the STAT reply.
  std::string banner;
  std::chrono::seconds idle_timeout{900};
  std::chrono::seconds data_timeout{30};
  // TLS handshakes (implicit, AUTH TLS, data connections) must finish in
  // this time.
  std::chrono::seconds handshake_timeout{30};
  // Inclusive passive port range; 0/0 picks any free port.
  int passive_port_start = 0;
  int passive_port_end = 0;
  TLSRequirement tls = TLSRequirement::kNone;
  // TLS data connections must resume the TLS session of their own client's
  // control connection (so whoever reaches the passive port first cannot
  // take the data with a handshake of its own), and an upload's TLS stream
  // must end with close_notify, or the transfer fails.
  bool require_tls_reuse = false;
  bool site_enabled = false;
  // Longest command line accepted, without the line end.
  size_t max_line = 4096;
};

// What a file or folder looks like to a client.
struct FileInfo {
  std::string name;  // base name (listings) or the path as asked (Stat)
  int64_t size = 0;
  uint32_t mode = 0;  // permission bits, 0777 at most
  bool is_dir = false;
  SysTime mtime{};
};

// How a file is opened. Reading is the default; any of write, create,
// truncate or append opens for writing.
struct OpenMode {
  bool write = false;
  bool create = false;
  bool truncate = false;
  bool append = false;
};

// An open file of one client. One transfer uses it at a time; Close may come
// from another thread only after the transfer thread is done.
class File {
 public:
  virtual ~File() = default;
  // Reads up to buf.size() bytes; 0 at the end of the file.
  virtual Result<size_t> Read(std::span<char> buf) = 0;
  // Writes all of data or fails.
  virtual Error Write(std::span<const char> data) = 0;
  // Moves to an absolute offset.
  virtual Error Seek(int64_t offset) = 0;
  virtual Result<FileInfo> Stat() = 0;
  // The system's file behind this handle, which the engine may copy to a
  // socket without reading it (platform::SendFileToSocket), or kNoFile
  // when the handle has none. Bytes moved that way are reported with
  // CountSent.
  virtual platform::NativeFile SendHandle() { return platform::kNoFile; }
  virtual void CountSent(int64_t /*bytes*/) {}
  // Records why the transfer failed; a later call replaces the reason.
  virtual void TransferError(const Error& err) = 0;
  // Closes the handle; only the first call does anything.
  virtual Error Close() = 0;
};

// An open folder of one client, read in batches so that a listing never
// holds the whole folder. Used by one thread at a time.
class DirReader {
 public:
  virtual ~DirReader() = default;
  // The next entries, without "." and "..", at most max of them; an empty
  // result means the end.
  virtual Result<std::vector<FileInfo>> Next(size_t max) = 0;
};

// The file system one logged-in client sees. Paths are absolute client
// paths ("/", "/dir/name"), already cleaned by the engine.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  virtual Result<FileInfo> Stat(const std::string& path) = 0;
  // The entries of a folder, without "." and "..".
  virtual Result<std::vector<FileInfo>> ReadDir(const std::string& path) = 0;
  // Opens a folder to be read in batches, with the same refusals as
  // ReadDir. The default reads the whole folder through ReadDir and hands
  // it out in batches; a file system that can read a folder piecemeal
  // overrides it.
  virtual Result<std::unique_ptr<DirReader>> OpenDir(const std::string& path);
  virtual Result<std::unique_ptr<File>> Open(const std::string& path, OpenMode mode) = 0;
  virtual Error Mkdir(const std::string& path) = 0;
  // Removes a file.
  virtual Error Remove(const std::string& path) = 0;
  // Removes an empty folder.
  virtual Error Rmdir(const std::string& path) = 0;
  virtual Error Rename(const std::string& from, const std::string& to) = 0;
  virtual Error SetTimes(const std::string& path, SysTime mtime) = 0;
};

// One connected client as the driver sees it. Valid from ClientConnected
// until ClientDisconnected returns.
class ClientContext {
 public:
  virtual ~ClientContext() = default;
  // Unique among the connected clients of one server.
  virtual uint32_t Id() const = 0;
  // "host:port", IPv6 hosts in brackets.
  virtual std::string RemoteAddr() const = 0;
  // The peer's IP address alone.
  virtual std::string RemoteIP() const = 0;
  // Ends the connection; the control thread winds down and calls
  // ClientDisconnected. Safe from any thread, any number of times.
  virtual void Close() = 0;
  // One slot for the driver's own value for this client.
  virtual void SetValue(std::shared_ptr<void> value) = 0;
  virtual std::shared_ptr<void> Value() const = 0;
};

class Driver {
 public:
  virtual ~Driver() = default;
  // Called once when the engine starts serving.
  virtual Settings GetSettings() = 0;
  // Called when a client asks for TLS (AUTH TLS, implicit connections).
  // An error's text is shown to the client.
  virtual Result<std::shared_ptr<TLSConfig>> GetTLSConfig() = 0;
  // A connection was accepted; returns the greeting text, or an error that
  // refuses the client (421 with the error's text).
  virtual Result<std::string> ClientConnected(ClientContext& client) = 0;
  // The client sent its password. A failure's text goes to the client as
  // "530 Authentication error: <text>" and the connection closes.
  virtual Result<std::shared_ptr<FileSystem>> AuthUser(ClientContext& client, const std::string& user,
                                                       const std::string& password) = 0;
  // The client did not log in within its grace time (Accepted::login_grace).
  // The engine then answers 421 where it still can and closes the
  // connection; ClientDisconnected follows.
  virtual void LoginTimedOut(ClientContext& /*client*/, std::chrono::seconds /*grace*/) {}
  // The connection ended, whatever the reason. Called once per client.
  virtual void ClientDisconnected(ClientContext& client) = 0;
};

}  // namespace tb::ftpd::engine

#endif  // TB_FTPD_ENGINE_DRIVER_H_
