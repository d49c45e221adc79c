// Shared pieces of the fuzz targets that serve files: a scratch folder made
// once per process (and removed at exit), the small tree of files laid
// afresh in it before every input so that each input starts from the same
// state, and a logger that takes every event into an activity log buffer
// and writes each entry as JSON, as the running program does.
//
// Not thread-safe; each target calls these from its one fuzzing thread.
#ifndef TB_FUZZ_FIXTURE_H_
#define TB_FUZZ_FIXTURE_H_

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "log/log.h"
#include "logbuf/buffer.h"
#include "logbuf/entry.h"

namespace tb::fuzz {

// A folder under $TMPDIR (or /tmp) for this process, removed at exit.
inline const std::string& ScratchDir() {
  // Never destroyed: the removal at exit still needs the name.
  static const std::string* dir = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tb-fuzz-XXXXXX";
    char* made = ::mkdtemp(pattern.data());
    if (made == nullptr) std::abort();
    auto* name = new std::string(made);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(ScratchDir(), ec);
    });
    return name;
  }();
  return *dir;
}

// Empties dir (never dir itself: open handles on it stay valid) and lays
// out: a.txt, d/b.bin (4 KiB), empty/, "with space.txt", link -> a.txt and
// out -> / (a link leading out of the folder).
inline void ResetTree(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  ::chmod(dir.c_str(), 0755);
  for (const auto& e : fs::directory_iterator(dir, ec)) fs::remove_all(e.path(), ec);
  std::ofstream(dir + "/a.txt") << "hello, world\n";
  fs::create_directory(dir + "/d", ec);
  std::ofstream(dir + "/d/b.bin") << std::string(4096, 'b');
  fs::create_directory(dir + "/empty", ec);
  std::ofstream(dir + "/with space.txt") << "x";
  fs::create_symlink("a.txt", dir + "/link", ec);
  fs::create_symlink("/", dir + "/out", ec);
}

// Takes INFO records and above (and nothing else) and drops them.
class DropHandler : public log::Handler {
 public:
  void Handle(const log::Record&) override {}
};

// A logger whose records become activity log entries (the newest 64 kept),
// each written as JSON when it is added.
inline log::Logger EventLogger() {
  static const std::shared_ptr<logbuf::Buffer> buffer = [] {
    auto b = logbuf::Buffer::New(64);
    b->Notify([](const logbuf::Entry& e) { (void)logbuf::ToJson(e); });
    return b;
  }();
  return log::Logger(buffer->Handler(std::make_shared<DropHandler>()));
}

}  // namespace tb::fuzz

#endif  // TB_FUZZ_FIXTURE_H_
