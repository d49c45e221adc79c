// Where the configuration's folders lie on Windows: drive-letter paths, the
// data folder beside the file, and tarnbay under %AppData% when the file's
// folder is unknown.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "config/config.h"
#include "platform/folders.h"

namespace tb::config {
namespace {

namespace fs = std::filesystem;

TEST(WindowsDataPath, BesideTheFileElseAppData) {
  Config cfg;
  cfg.Dir = "C:\\srv";
  EXPECT_EQ(DataPath(cfg).value(), "C:\\srv\\tarnbay-data");
  cfg.DataDir = "D:\\data";
  EXPECT_EQ(DataPath(cfg).value(), "D:\\data");

  Config unknown;
  const char* appdata = std::getenv("APPDATA");
  ASSERT_NE(appdata, nullptr);
  EXPECT_EQ(platform::UserConfigDir().value(), appdata);
  EXPECT_EQ(DataPath(unknown).value(), std::string(appdata) + "\\tarnbay");
}

TEST(WindowsDataPath, LoadedFileGivesItsFolder) {
  const fs::path dir = fs::temp_directory_path() / ("tbcfg-" + std::to_string(::GetCurrentProcessId()));
  fs::create_directories(dir);
  {
    std::ofstream(dir / "tarnbay.json") << R"({"root": "files", "servers": [{"protocol": "ftp", "port": 21}]})";
  }
  // Named with forward slashes, as a user may type it.
  std::string named = dir.string() + "/tarnbay.json";
  for (char& c : named) {
    if (c == '\\') c = '/';
  }
  auto cfg = Load(named);
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_EQ(cfg->Dir, dir.string());
  EXPECT_EQ(DataPath(*cfg).value(), dir.string() + "\\tarnbay-data");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tb::config
