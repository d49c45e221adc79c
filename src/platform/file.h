// Plain files by path: the configuration, keys, certificates and the
// activity log. (The shared folder is not reached this way: the file system
// unit opens it below a root handle.)
//
// Errors carry the system error's kind ("open <path>: no such file or
// directory" is kNotFound) and name the operation and the path.
//
// Thread-safety: the functions are thread-safe; a File is used by one
// thread at a time.
#ifndef TB_PLATFORM_FILE_H_
#define TB_PLATFORM_FILE_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tb::platform {

// An open plain file, owned (closed on destruction). Move-only.
class File {
 public:
  File() = default;
  ~File();
  File(File&& o) noexcept;
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Opens a regular file for reading; anything else (a folder, a device, a
  // pipe, which could stall the reader) is refused with kInvalidArgument
  // "open <path>: not a regular file".
  static Result<File> OpenRead(const std::string& path);
  // Opens whatever the path names for reading, waiting as the system does
  // (a pipe given as the configuration: -config <(...)).
  static Result<File> OpenReadAny(const std::string& path);
  // Opens a file for appending, creating it with `mode` (POSIX permission
  // bits; on Windows only the owner's write bit counts).
  static Result<File> OpenAppend(const std::string& path, unsigned mode);

  bool valid() const;
  // Reads up to n bytes; 0 at the end of the file.
  Result<size_t> Read(void* buf, size_t n);
  // Writes all of data (appending for an OpenAppend file); on an error some
  // of it may have been written.
  Error WriteAll(std::string_view data);
  // Size of the open file.
  Result<int64_t> Size() const;
  // Closes the file, with the system's last word on what was written.
  Error Close();

 private:
#ifdef _WIN32
  void* h_ = nullptr;
#else
  int fd_ = -1;
#endif
  std::string path_;  // for error messages
};

// What StatPath says of a path (symbolic links followed).
struct PathInfo {
  bool dir = false;
  bool regular = false;
  int64_t size = 0;
  std::chrono::system_clock::time_point modified;
};

// kNotFound when nothing is there.
Result<PathInfo> StatPath(const std::string& path);

// The whole of a regular file of at most max bytes; a larger one is refused
// with kTooLarge "read <path>: file is larger than <max> bytes". With
// anyKind, whatever the path names is read (OpenReadAny).
Result<std::string> ReadFile(const std::string& path, size_t max, bool anyKind = false);

// Replaces path with data through a temporary file in the same folder,
// written and synced before it is renamed over path (and the folder synced
// after), so that a crash or a failed write never leaves a torn file. The
// result has exactly `mode` whatever the umask, and when the system's
// administrator replaces another account's file, that account keeps owning
// it; the temporary file never follows a planted link and is removed on
// every failure. The temporary file is "." + the file's name + "." + random
// hex + ".tmp"; with tempPrefix it is tempPrefix, a random run of digits and
// ".tmp" instead.
Error WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode,
                      std::string_view tempPrefix = {});

namespace detail {
// The name (no folder) of WriteFileAtomic's temporary file for a file named
// base.
Result<std::string> TempFileName(std::string_view base, std::string_view tempPrefix);
}  // namespace detail

// Creates dir and every missing parent with `mode`. kNotDirectory when a
// non-folder is in the way ("mkdir <that path>: not a directory").
Error MakeDirs(const std::string& dir, unsigned mode);

// The names in a folder, without "." and "..", in no particular order.
Result<std::vector<std::string>> ListNames(const std::string& dir);

// Removes a file; a file that is already gone is no error.
Error RemoveFile(const std::string& path);

}  // namespace tb::platform

#endif  // TB_PLATFORM_FILE_H_
