// A plain-folder file system for the engine's tests: the engine's
// FileSystem over a temporary folder, without confinement beyond the
// engine's own path cleaning. Records what the engine did with each file
// (TransferError, Close, bytes) so tests can check the handle's contract.
#ifndef TB_TESTS_FTPD_DIR_FS_H_
#define TB_TESTS_FTPD_DIR_FS_H_

#include <mutex>
#include <string>
#include <vector>

#include "ftpd/engine/driver.h"

namespace tb::ftpd::testing {

struct FileRecord {
  std::string path;
  bool writing = false;
  int64_t bytes = 0;          // read (or sent) or written
  std::string transfer_error; // empty when none reported
};

// Shared by all files of one DirFS; thread-safe.
struct FileLog {
  std::mutex mu;
  std::vector<FileRecord> closed;
  std::vector<FileRecord> Closed() {
    std::lock_guard<std::mutex> l(mu);
    return closed;
  }
};

class DirFS : public engine::FileSystem {
 public:
  // no_overwrite: a truncating open of an existing file is refused, like an
  // account without the delete permission.
  DirFS(std::string root, std::shared_ptr<FileLog> log, bool no_overwrite = false)
      : root_(std::move(root)), log_(std::move(log)), no_overwrite_(no_overwrite) {}

  Result<engine::FileInfo> Stat(const std::string& path) override;
  Result<std::vector<engine::FileInfo>> ReadDir(const std::string& path) override;
  Result<std::unique_ptr<engine::File>> Open(const std::string& path, engine::OpenMode mode) override;
  Error Mkdir(const std::string& path) override;
  Error Remove(const std::string& path) override;
  Error Rmdir(const std::string& path) override;
  Error Rename(const std::string& from, const std::string& to) override;
  Error SetTimes(const std::string& path, SysTime mtime) override;

 private:
  std::string Local(const std::string& path) const { return root_ + path; }
  std::string root_;
  std::shared_ptr<FileLog> log_;
  bool no_overwrite_;
};

}  // namespace tb::ftpd::testing

#endif  // TB_TESTS_FTPD_DIR_FS_H_
