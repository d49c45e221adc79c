// Helpers for the vfs tests: a scratch folder with a shared root, a home
// inside it and a folder outside it, plus a counting Meter.
#ifndef TB_TESTS_VFS_TESTUTIL_H_
#define TB_TESTS_VFS_TESTUTIL_H_

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>

#include "log/log.h"
#include "vfs/fs.h"
#include "vfs/meter.h"

namespace tb::vfs::testing {

class FakeMeter : public Meter {
 public:
  void Uploaded(int64_t n) override { up += n; }
  void Downloaded(int64_t n) override { down += n; }
  void FileDone() override { files++; }
  void FileOpened() override { open++; }
  void FileClosed() override { open--; }
  std::atomic<int64_t> up{0};
  std::atomic<int64_t> down{0};
  std::atomic<int64_t> files{0};
  std::atomic<int64_t> open{0};  // files open now
};

// A path of the tests' (UTF-8) as the system's path.
inline std::filesystem::path Native(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

// <tmp>/root/home is the home, <tmp>/outside lies beyond it.
class Scratch {
 public:
  Scratch() {
    std::random_device rd;
    const auto tmp = std::filesystem::temp_directory_path();
    // A fresh folder of our own: create_directory is false for one that
    // was already there.
    do {
      base_ = (tmp / ("tbvfs" + std::to_string(rd()))).string();
    } while (!std::filesystem::create_directory(base_));
    std::filesystem::create_directories(home());
    std::filesystem::create_directories(outside());
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::permissions(base_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(base_, ec);
  }
  std::string base() const { return base_; }
  std::string root() const { return base_ + "/root"; }
  std::string home() const { return base_ + "/root/home"; }
  std::string outside() const { return base_ + "/outside"; }
  std::string H(const std::string& rel) const { return home() + "/" + rel; }

 private:
  std::string base_;
};

inline void Put(const std::string& path, const std::string& data) {
  std::ofstream f(Native(path), std::ios::binary | std::ios::trunc);
  f << data;
}

inline std::string Get(const std::string& path) {
  std::ifstream f(Native(path), std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline bool Exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(Native(path), ec));
}

// An FS over the scratch home with a capturing logger.
struct Client {
  Client(const Scratch& s, Perms perms) : capture(std::make_shared<log::CaptureHandler>()) {
    auto home = OpenHome(s.root(), "home");
    if (home.ok()) fs = New(std::move(home).value(), perms, log::Logger(capture));
  }
  std::shared_ptr<log::CaptureHandler> capture;
  std::shared_ptr<FS> fs;
};

inline std::string Attr(const log::Record* r, std::string_view key) {
  if (r == nullptr) return "<no record>";
  const log::Value* v = log::FindAttr(*r, key);
  return v == nullptr ? "<no attr>" : log::ValueText(*v);
}

inline Perms ParsePerms(std::string_view s) {
  Perms p;
  for (char c : s) {
    if (c == 'R') p.Read = true;
    if (c == 'W') p.Write = true;
    if (c == 'D') p.Delete = true;
    if (c == 'L') p.List = true;
  }
  return p;
}

}  // namespace tb::vfs::testing

#endif  // TB_TESTS_VFS_TESTUTIL_H_
