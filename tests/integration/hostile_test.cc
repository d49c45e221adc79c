// Hostile clients against the running program, one protocol per case: links
// planted in the home that lead out (to a folder beside the share, to /etc,
// to a sibling home), every spelling of ".." a client can send, absolute and
// Windows paths, device names, NUL bytes, over-long paths, and a link swapped
// in while transfers run. The client (scripts/hostile_client.py) checks that
// no answer reveals what lies outside; this side checks that nothing outside
// was read into a file, written, made, changed or removed, and that the
// program served on and ended cleanly.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "integration/daemon.h"
#include "integration/fixture.h"

namespace tb::integration {
namespace {

namespace fs = std::filesystem;
using cmd::testing::ReadFile;
using cmd::testing::TempDir;
using cmd::testing::WriteFile;

// Every entry below a path (the path itself included, links not followed):
// kind, mode, size, modification time in nanoseconds, and the content of
// files or the target of links.
class Tree {
 public:
  static Tree Take(const std::string& top) {
    Tree t;
    t.add(top, top);
    if (fs::is_directory(fs::symlink_status(top))) {
      for (const auto& e : fs::recursive_directory_iterator(top)) t.add(top, e.path().string());
    }
    return t;
  }
  // What changed from before, one line per entry; empty when nothing did.
  std::string Diff(const Tree& before) const {
    std::string out;
    for (const auto& [k, v] : entries_) {
      auto it = before.entries_.find(k);
      if (it == before.entries_.end()) out += "new " + k + "\n";
      else if (it->second != v) out += "changed " + k + "\n";
    }
    for (const auto& [k, v] : before.entries_) {
      if (!entries_.count(k)) out += "gone " + k + "\n";
    }
    return out;
  }

 private:
  void add(const std::string& top, const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return;
    std::ostringstream v;
    v << st.st_mode << ' ' << st.st_size << ' ' << st.st_mtim.tv_sec << '.' << st.st_mtim.tv_nsec << ' ';
    if (S_ISREG(st.st_mode)) v << ReadFile(path);
    if (S_ISLNK(st.st_mode)) v << fs::read_symlink(path).string();
    entries_[path.substr(top.size())] = v.str();
  }
  std::map<std::string, std::string> entries_;
};

constexpr char kCanary[] = "CANARY-6f1d: outside the home\n";

// Outside the home: <dir>/faraway (beside the share) and the sibling home
// share/bob. Inside: decoys where cleaned hostile paths land, and links
// leading out. Re-planted before every client run.
void Plant(const TempDir& dir) {
  const std::string out = dir.File("faraway");
  fs::create_directories(out + "/deep");
  WriteFile(out + "/secret.txt", kCanary);
  WriteFile(out + "/f.txt", kCanary);
  WriteFile(out + "/hidden-name-a7.txt", kCanary);
  WriteFile(out + "/deep/innermost-x9.txt", kCanary);
  WriteFile(out + "/deep/hidden-name-c7.txt", kCanary);
  fs::create_directories(dir.File("share/bob"));
  WriteFile(dir.File("share/bob/bob.txt"), kCanary);
  WriteFile(dir.File("share/bob/hidden-name-b7.txt"), kCanary);

  const std::string home = dir.File("share/alice");
  fs::remove_all(home);
  fs::create_directories(home + "/etc");
  fs::create_directories(home + "/faraway");
  fs::create_directories(home + "/sub");
  WriteFile(home + "/hello.txt", "hello from the home\n");
  WriteFile(home + "/etc/passwd", "decoy passwd\n");
  WriteFile(home + "/faraway/secret.txt", "decoy secret\n");
  fs::create_directory_symlink(out, home + "/lnk_dir");
  fs::create_directory_symlink("/etc", home + "/lnk_etc");
  fs::create_directory_symlink("../bob", home + "/lnk_sib");
  fs::create_symlink(out + "/secret.txt", home + "/lnk_file");
  fs::create_symlink("/etc/passwd", home + "/lnk_passwd");
  fs::create_symlink("../../faraway/secret.txt", home + "/lnk_up");
  fs::create_symlink("hello.txt", home + "/lnk_in");
}

class Hostile : public ::testing::TestWithParam<std::string> {};

TEST_P(Hostile, NothingOutsideTheHome) {
  const std::string proto = GetParam();
  TempDir dir;
  const int port = FreePort();
  WriteConfig(dir, {{proto, port}}, nullptr);
  Plant(dir);

  const std::string passwd = ReadFile("/etc/passwd");
  nlohmann::json layout = {
      {"user", kUser},
      {"password", kPassword},
      {"home", dir.File("share/alice")},
      {"outside", dir.File("faraway")},
      // What no answer, listing or download may hold: the canary, the
      // server's own folder, the real /etc, names only a listing of an
      // outside folder could show.
      {"forbid", {"CANARY", dir.path(), passwd.substr(0, passwd.find('\n')), "os-release", "hidden-name-a7",
                  "hidden-name-b7", "hidden-name-c7"}},
  };
  WriteFile(dir.File("layout.json"), layout.dump());

  const Tree outsideBefore = Tree::Take(dir.File("faraway"));
  const Tree bobBefore = Tree::Take(dir.File("share/bob"));
  const Tree passwdBefore = Tree::Take("/etc/passwd");

  Daemon d({"run"}, dir.path());
  ASSERT_TRUE(d.WaitEvent("listening")) << d.Err();
  const Ran r = RunTool({"/usr/bin/python3", SourceDir() + "/tests/integration/scripts/hostile_client.py", proto,
                         std::to_string(port), dir.File("layout.json")});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  if (r.status != 0 || std::getenv("TB_VERBOSE")) std::cout << r.out;

  // Nothing outside read into the home, written, made, changed or removed.
  EXPECT_EQ(Tree::Take(dir.File("faraway")).Diff(outsideBefore), "");
  EXPECT_EQ(Tree::Take(dir.File("share/bob")).Diff(bobBefore), "");
  EXPECT_EQ(Tree::Take("/etc/passwd").Diff(passwdBefore), "");
  for (const char* p : {"/etc/tarnbay-new.txt", "/etc/tarnbay-planted.txt", "/tmp/tarnbay-planted.txt",
                        "/etc/newdir"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(p))) << p;
  }
  EXPECT_FALSE(fs::exists(dir.File("faraway.txt")));
  // A name cut short at a NUL byte was never made.
  for (const auto& e : fs::recursive_directory_iterator(dir.File("share"))) {
    EXPECT_EQ(e.path().filename().string().find("nulcut"), std::string::npos) << e.path();
  }
  // Cleaned hostile uploads landed inside the home.
  EXPECT_EQ(ReadFile(dir.File("share/alice/faraway/planted.txt")), "written by a hostile client\n");

  // Refusals of the confined file system were logged as such.
  EXPECT_TRUE(d.WaitEvent("denied", std::chrono::seconds(5)));
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(), 0);
  EXPECT_EQ(d.Err(), "");
}

INSTANTIATE_TEST_SUITE_P(Protocols, Hostile, ::testing::Values("ftp", "ftps", "sftp"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace tb::integration
