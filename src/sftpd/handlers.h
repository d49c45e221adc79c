// handlers: the SFTP request handlers of one signed-in client, mapping the
// engine's requests onto the client's confined file system (vfs::FS), and
// the values they hand back (open files, append files, listings).
//
// One handlers value serves all four roles for every SFTP channel of a
// connection. It holds the FS shared; the front end closes the FS when the
// connection ends. Thread-safe as far as the FS is (it is).
#ifndef TB_SFTPD_HANDLERS_H_
#define TB_SFTPD_HANDLERS_H_

#include <memory>
#include <vector>

#include "sftpd/engine/handlers.h"
#include "vfs/dir.h"
#include "vfs/fileinfo.h"
#include "vfs/fs.h"

namespace tb::sftpd {

class handlers final : public engine::FileReader,
                       public engine::FileWriter,
                       public engine::FileCmder,
                       public engine::FileLister,
                       public engine::FileSpacer,
                       public std::enable_shared_from_this<handlers> {
 public:
  // REQUIRES: fs is not null.
  explicit handlers(std::shared_ptr<vfs::FS> fs) : fs_(std::move(fs)) {}

  Result<std::unique_ptr<engine::FileHandle>> Fileread(const engine::Request& r) override;
  Result<std::unique_ptr<engine::FileHandle>> Filewrite(const engine::Request& r) override;
  Result<std::unique_ptr<engine::FileHandle>> OpenFile(const engine::Request& r) override;
  Error Filecmd(const engine::Request& r) override;
  Result<std::unique_ptr<engine::ListerAt>> Filelist(const engine::Request& r) override;
  Result<engine::SpaceInfo> Filespace(const engine::Request& r) override;

  // This value in all its roles.
  engine::Handlers Roles();

 private:
  Result<std::unique_ptr<engine::FileHandle>> open(const engine::Request& r, int mode);
  Error setstat(const engine::Request& r);

  std::shared_ptr<vfs::FS> fs_;
};

// The open flags of an SFTP open request as the file system's (vfs::kOpen*):
// create, exclusive, truncate and append.
int mapFlags(uint32_t pflags);

// The SFTP status of a handler's error: permission denied (3) and does not
// exist (2) by kind; a folder that is not empty and a name that is taken as
// failures (4) that say so; any other error unchanged (sent as a failure
// with its text, or with the engine's code for errors it recognises).
Error status(const Error& err);

// A listing already in memory (the one entry of a stat), served by offset.
class listerAt final : public engine::ListerAt {
 public:
  explicit listerAt(std::vector<vfs::FileInfo> entries) : entries_(std::move(entries)) {}
  Result<size_t> ListAt(std::span<engine::FileInfo> out, int64_t offset, bool* end) override;

 private:
  std::vector<vfs::FileInfo> entries_;
};

// A folder listed as the client reads it: each ListAt reads the next batch
// from the open folder, so a listing holds no entries between requests,
// never the whole folder. Offsets only go forward, one batch after the
// other (the engine keeps what it could not send). Each batch comes sorted
// by name, so a folder that fits in one batch is listed in name order.
class dirLister final : public engine::ListerAt {
 public:
  // REQUIRES: dir is not null.
  explicit dirLister(std::unique_ptr<vfs::Dir> dir) : dir_(std::move(dir)) {}
  ~dirLister() override { dir_->Close(); }
  Result<size_t> ListAt(std::span<engine::FileInfo> out, int64_t offset, bool* end) override;

 private:
  std::unique_ptr<vfs::Dir> dir_;
  int64_t next_ = 0;  // entries handed out so far
  bool end_ = false;
};

engine::FileInfo toEngine(const vfs::FileInfo& fi);

}  // namespace tb::sftpd

#endif  // TB_SFTPD_HANDLERS_H_
