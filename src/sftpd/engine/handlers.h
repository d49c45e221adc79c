// The four handler roles through which the SFTP engine reaches a file
// system: reading files, writing files, file commands and listings, and the
// open-file and lister values they return.
//
// The engine calls handlers from the thread that drives it, one request at a
// time. Handlers and the values they return are owned as noted; the engine
// closes every FileHandle it received exactly once.
#ifndef TB_SFTPD_ENGINE_HANDLERS_H_
#define TB_SFTPD_ENGINE_HANDLERS_H_

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "base/error.h"
#include "sftpd/engine/types.h"

namespace tb::sftpd::engine {

// An open file: a reader-at, a writer-at or both. The unsupported direction
// answers an error.
class FileHandle {
 public:
  virtual ~FileHandle() = default;
  // Reads up to buf.size() bytes at offset. 0 bytes with no error means end
  // of file.
  virtual Result<size_t> ReadAt(std::span<char> buf, int64_t offset);
  // Writes data at offset; returns the count written (all of it unless an
  // error is returned).
  virtual Result<size_t> WriteAt(std::string_view data, int64_t offset);
  // Reports why the transfer failed (the session ended with the handle
  // still open).
  virtual void TransferError(const Error& err) { (void)err; }
  // Called once by the engine.
  virtual Error Close() = 0;
};

// A listing read in batches.
class ListerAt {
 public:
  virtual ~ListerAt() = default;
  // Copies the entries from `offset` into `out` as far as it holds and
  // returns the count; sets *end when no entry follows the ones returned.
  virtual Result<size_t> ListAt(std::span<FileInfo> out, int64_t offset, bool* end) = 0;
};

class FileReader {
 public:
  virtual ~FileReader() = default;
  // "Get": open for reading.
  virtual Result<std::unique_ptr<FileHandle>> Fileread(const Request& r) = 0;
};

class FileWriter {
 public:
  virtual ~FileWriter() = default;
  // "Put": open for writing (any of write, append, create, truncate).
  virtual Result<std::unique_ptr<FileHandle>> Filewrite(const Request& r) = 0;
  // "Open": read together with a writing flag.
  virtual Result<std::unique_ptr<FileHandle>> OpenFile(const Request& r) = 0;
};

class FileCmder {
 public:
  virtual ~FileCmder() = default;
  // "Setstat", "Rename", "PosixRename", "Rmdir", "Mkdir", "Remove",
  // "Symlink".
  virtual Error Filecmd(const Request& r) = 0;
};

class FileLister {
 public:
  virtual ~FileLister() = default;
  // "List", "Stat", "Lstat", "Readlink" (the link target as the one
  // entry's name).
  virtual Result<std::unique_ptr<ListerAt>> Filelist(const Request& r) = 0;
};

class FileSpacer {
 public:
  virtual ~FileSpacer() = default;
  // "Statvfs": the disk figures of the file system holding the path.
  virtual Result<SpaceInfo> Filespace(const Request& r) = 0;
};

// The handler set of one engine. One object may serve all roles.
// REQUIRES: the first four set. FileSpace is optional: without it
// statvfs@openssh.com is neither offered nor answered.
struct Handlers {
  std::shared_ptr<FileReader> FileGet;
  std::shared_ptr<FileWriter> FilePut;
  std::shared_ptr<FileCmder> FileCmd;
  std::shared_ptr<FileLister> FileList;
  std::shared_ptr<FileSpacer> FileSpace;
};

}  // namespace tb::sftpd::engine

#endif  // TB_SFTPD_ENGINE_HANDLERS_H_
