// DirHandlers: the four SFTP handler roles over a plain folder, for tests.
// Paths are taken below the folder after the engine's cleaning; no
// permission model. Counts opens and closes so tests can find leaks.
#ifndef TB_TESTS_SFTPD_DIR_HANDLERS_H_
#define TB_TESTS_SFTPD_DIR_HANDLERS_H_

#include <atomic>
#include <memory>
#include <string>

#include "sftpd/engine/handlers.h"

namespace tb::sftpd::testing {

class DirHandlers : public engine::FileReader,
                    public engine::FileWriter,
                    public engine::FileCmder,
                    public engine::FileLister,
                    public std::enable_shared_from_this<DirHandlers> {
 public:
  explicit DirHandlers(std::string root) : root_(std::move(root)) {}

  Result<std::unique_ptr<engine::FileHandle>> Fileread(const engine::Request& r) override;
  Result<std::unique_ptr<engine::FileHandle>> Filewrite(const engine::Request& r) override;
  Result<std::unique_ptr<engine::FileHandle>> OpenFile(const engine::Request& r) override;
  Error Filecmd(const engine::Request& r) override;
  Result<std::unique_ptr<engine::ListerAt>> Filelist(const engine::Request& r) override;

  engine::Handlers AsHandlers() {
    auto self = shared_from_this();
    return engine::Handlers{self, self, self, self};
  }
  std::string Local(const std::string& path) const { return root_ + path; }

  std::atomic<int> opens{0};
  std::atomic<int> closes{0};
  std::atomic<int> transfer_errors{0};

 private:
  Result<std::unique_ptr<engine::FileHandle>> Open(const engine::Request& r, int mode);
  std::string root_;
};

}  // namespace tb::sftpd::testing

#endif  // TB_TESTS_SFTPD_DIR_HANDLERS_H_
