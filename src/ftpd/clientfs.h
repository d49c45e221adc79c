// clientFS: a client's confined file system (vfs::FS) presented as the file
// system the FTP engine works on, and its files (vfs::File) as the engine's
// file handles. Every operation forwards to the FS, which checks paths and
// permissions and logs; nothing is decided here.
//
// Thread-safe as the FS and its files are. The adapter shares the FS; the
// front end closes the FS itself when the client leaves or logs in again.
#ifndef TB_FTPD_CLIENTFS_H_
#define TB_FTPD_CLIENTFS_H_

#include <memory>

#include "ftpd/engine/driver.h"
#include "vfs/fs.h"

namespace tb::ftpd {

class clientFS : public engine::FileSystem {
 public:
  explicit clientFS(std::shared_ptr<vfs::FS> fs) : fs_(std::move(fs)) {}

  Result<engine::FileInfo> Stat(const std::string& path) override;
  Result<std::vector<engine::FileInfo>> ReadDir(const std::string& path) override;
  // The folder read batch by batch from the disk (vfs::Dir).
  Result<std::unique_ptr<engine::DirReader>> OpenDir(const std::string& path) override;
  Result<std::unique_ptr<engine::File>> Open(const std::string& path, engine::OpenMode mode) override;
  Error Mkdir(const std::string& path) override;
  Error Remove(const std::string& path) override;
  Error Rmdir(const std::string& path) override;
  Error Rename(const std::string& from, const std::string& to) override;
  Error SetTimes(const std::string& path, SysTime mtime) override;

  const std::shared_ptr<vfs::FS>& fs() const { return fs_; }

 private:
  std::shared_ptr<vfs::FS> fs_;
};

// The engine's view of a vfs::FileInfo.
engine::FileInfo ToEngineInfo(const vfs::FileInfo& fi);

}  // namespace tb::ftpd

#endif  // TB_FTPD_CLIENTFS_H_
