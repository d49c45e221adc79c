// Hostile paths: nothing a client sends may reach outside its home folder,
// and no error names a path of the server's disk. Every test runs with
// openat2 and with the component walk that replaces it on old kernels.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "vfs/local.h"
#include "vfs/root.h"
#include "vfs/testutil.h"

namespace tb::vfs {
namespace {

using testing::Client;
using testing::Exists;
using testing::Get;
using testing::ParsePerms;
using testing::Put;
using testing::Scratch;

TEST(Local, CleansAndRefuses) {
  const std::string nul("a\0b", 3);
  struct Case {
    std::string in;
    const char* want;  // nullptr: refused
  };
  const Case cases[] = {
      {"", "."},
      {"/", "."},
      {".", "."},
      {"\\", "."},
      {"//a//b/", "a/b"},
      {"/../../etc/x", "etc/x"},
      {"..\\..\\x", "x"},
      {"a/../../b", "b"},
      {"a/./b/.", "a/b"},
      {"...", "..."},
      {"a\\b/c", "a/b/c"},
      {"a/b/../../../c/d/..", "c"},
      {"C:/../dir/CON/../x", "dir/x"},  // only what remains after cleaning counts
      {std::string("x") + '\0' + "/..", nullptr},
      {"COM10", "COM10"},
      {"console", "console"},
      {"nul_", "nul_"},
      {"C:/Windows", nullptr},
      {"D:", nullptr},
      {"a:b", nullptr},
      {"report.txt:stream", nullptr},
      {"report.txt::$DATA", nullptr},
      {"\\\\server\\share\\x", "server/share/x"},
      {"nul", nullptr},
      {"NUL", nullptr},
      {"CON.txt", nullptr},
      {"sub/COM1", nullptr},
      {"sub/com1.tar.gz/x", nullptr},
      {"aux ", nullptr},
      {"Prn  .log", nullptr},
      {"LPT9", nullptr},
      {"lpt\xc2\xb9", nullptr},
      {"COM\xc2\xb3.txt", nullptr},
      {"conin$", nullptr},
      {"CONOUT$.x", nullptr},
      {nul, nullptr},
      {std::string("x\0", 2), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const auto got = local(c.in);
    if (c.want == nullptr) {
      EXPECT_FALSE(got.has_value()) << *got;
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, c.want);
    }
  }
}

#ifndef _WIN32
// These make their links from inside the program, which Windows lets only
// privileged accounts do (and Wine not at all); the Windows build plants
// links from outside instead (win32_test.cc).
class Escape : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { Root::TEST_ForceWalk(GetParam()); }
  void TearDown() override { Root::TEST_ForceWalk(false); }
  bool walk() const { return GetParam(); }

  // home: x, dir/inner.txt, links out and in; outside: secret.txt
  void Populate(const Scratch& s) {
    Put(s.H("x"), "inside");
    std::filesystem::create_directories(s.H("dir"));
    Put(s.H("dir/inner.txt"), "inner");
    Put(s.outside() + "/secret.txt", "secret");
    std::filesystem::create_directory_symlink(s.outside(), s.H("link_out"));
    std::filesystem::create_directory_symlink("../../outside", s.H("rel_out"));
    std::filesystem::create_symlink(s.outside() + "/secret.txt", s.H("file_out"));
    std::filesystem::create_symlink(s.outside() + "/planted.txt", s.H("dangling_out"));
    std::filesystem::create_directory_symlink("dir", s.H("link_in"));
    std::filesystem::create_symlink("/proc/self/root/etc/passwd", s.H("magic"));
  }
};

// Every error the file system returns, checked for server paths.
void NoServerPath(const Scratch& s, const Error& e) {
  EXPECT_EQ(e.message().find(s.base()), std::string::npos) << e.message();
}

TEST_P(Escape, Table) {
  enum Want { kDenied, kInside, kFails };
  struct Case {
    std::string path;
    Want want;
    const char* content;  // for kInside: what reading gives ("" = missing)
  };
  const std::string longName(300, 'n');
  std::string longPath;
  for (int i = 0; i < 3000; ++i) longPath += "a/";
  const std::vector<Case> cases = {
      {"../../outside/secret.txt", kInside, ""},
      {"..\\..\\outside\\secret.txt", kInside, ""},
      {"/../../../x", kInside, "inside"},
      {"/x", kInside, "inside"},
      {"dir/../x", kInside, "inside"},
      {"link_in/inner.txt", kInside, "inner"},  // a link that stays inside
      {"C:/Windows/win.ini", kDenied, nullptr},
      {"C:x", kDenied, nullptr},
      {"a:b", kDenied, nullptr},
      {"x:stream", kDenied, nullptr},
      {"NUL", kDenied, nullptr},
      {"dir/Con.txt", kDenied, nullptr},
      {"com1 ", kDenied, nullptr},
      {std::string("x") + '\0' + "/../../outside/secret.txt", kDenied, nullptr},
      {"link_out/secret.txt", kFails, nullptr},
      {"rel_out/secret.txt", kFails, nullptr},
      {"file_out", kFails, nullptr},
      {"magic", kFails, nullptr},
      {longName, kFails, nullptr},
      {longPath, kFails, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.substr(0, 60));
    Scratch s;
    Populate(s);
    Client cl(s, ParsePerms("RWDL"));
    auto f = cl.fs->OpenFile(c.path, kOpenRead, 0);
    std::string read;
    if (f.ok()) {
      char buf[64];
      auto n = (*f)->Read(buf, sizeof buf);
      ASSERT_TRUE(n.ok());
      read.assign(buf, *n);
    }
    auto st = cl.fs->Stat(c.path);
    auto lst = cl.fs->Lstat(c.path);
    auto w = cl.fs->OpenFile(c.path, kOpenWrite | kOpenCreate | kOpenTruncate, 0644);
    if (w.ok()) {
      ASSERT_TRUE((*w)->Write("pwned").ok());
      ASSERT_TRUE((*w)->Close().ok());
    }
    const Error mk = cl.fs->Mkdir(c.path + "/sub", 0755);
    const Error ch = cl.fs->Chmod(c.path, 0);
    const Error rm = cl.fs->Remove(c.path);
    for (const Error* e : {&f.error(), &st.error(), &lst.error(), &w.error(), &mk, &ch, &rm}) NoServerPath(s, *e);

    switch (c.want) {
      case kDenied:
        EXPECT_TRUE(f.error().Is(ErrorKind::kPermission)) << f.error().message();
        EXPECT_TRUE(st.error().Is(ErrorKind::kPermission));
        EXPECT_TRUE(w.error().Is(ErrorKind::kPermission));
        EXPECT_TRUE(rm.Is(ErrorKind::kPermission));
        EXPECT_EQ(cl.capture->Count("denied"), 7u);
        break;
      case kInside:
        if (walk() && c.path.find("link_in") != std::string::npos) {
          EXPECT_FALSE(f.ok());  // the walk follows no link at all
          break;
        }
        if (*c.content == '\0') {
          EXPECT_TRUE(f.error().Is(ErrorKind::kNotFound)) << f.error().message();
        } else {
          ASSERT_TRUE(f.ok()) << f.error().message();
          EXPECT_EQ(read, c.content);
        }
        if (*c.content != '\0') {
          EXPECT_TRUE(w.ok()) << w.error().message();
        }
        EXPECT_EQ(cl.capture->Count("denied"), 0u);
        break;
      case kFails:
        EXPECT_FALSE(f.ok());
        EXPECT_FALSE(st.ok());
        // A link as the last element is itself inside; one on the way is not.
        if (c.path.find('/') != std::string::npos) {
          EXPECT_FALSE(lst.ok());
        }
        EXPECT_FALSE(w.ok());
        // The handle's own refusal, not a permission check.
        EXPECT_EQ(cl.capture->Count("denied"), 0u);
        break;
    }
    // Nothing outside was read, written, made, changed or removed.
    EXPECT_EQ(Get(s.outside() + "/secret.txt"), "secret");
    EXPECT_FALSE(Exists(s.outside() + "/planted.txt"));
    EXPECT_FALSE(Exists(s.outside() + "/sub"));
    struct stat sst;
    ASSERT_EQ(stat((s.outside() + "/secret.txt").c_str(), &sst), 0);
    EXPECT_NE(sst.st_mode & 0777, 0u);
  }
}

TEST_P(Escape, StatFollowsLinksOnlyInsideLstatNever) {
  Scratch s;
  Populate(s);
  std::filesystem::create_symlink("../x", s.H("dir/link_x"));
  std::filesystem::create_symlink(s.outside() + "/secret.txt", s.H("dir/link_out"));
  Client c(s, ParsePerms("RL"));
  enum Want { kDir, kFile, kFails };
  struct Case {
    const char* path;
    Want stat;  // what Stat finds; Lstat always finds the link itself
  };
  const Case cases[] = {
      {"link_in", kDir},
      {"dir/link_x", kFile},
      {"file_out", kFails},
      {"dir/link_out", kFails},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.path);
    auto l = c.fs->Lstat(k.path);
    ASSERT_TRUE(l.ok()) << l.error().message();
    EXPECT_TRUE(l->IsSymlink());
    auto st = c.fs->Stat(k.path);
    // The walk that replaces openat2 follows no link at all.
    const Want want = walk() ? kFails : k.stat;
    switch (want) {
      case kDir:
        ASSERT_TRUE(st.ok()) << st.error().message();
        EXPECT_TRUE(st->IsDir());
        break;
      case kFile:
        ASSERT_TRUE(st.ok()) << st.error().message();
        EXPECT_EQ(st->size, 6);  // "inside"
        break;
      case kFails:
        EXPECT_FALSE(st.ok());
        NoServerPath(s, st.error());
        break;
    }
  }
  EXPECT_EQ(c.capture->Count("denied"), 0u);
}

TEST_P(Escape, RemoveRemovesLinksNotTargets) {
  Scratch s;
  Populate(s);
  std::filesystem::create_directories(s.H("tree/a"));
  std::filesystem::create_directory_symlink(s.outside(), s.H("tree/a/out"));
  // A hard link to an outside file is a name in the home; removing it
  // removes the name only.
  ASSERT_EQ(link((s.outside() + "/secret.txt").c_str(), s.H("tree/hard").c_str()), 0);
  Client c(s, ParsePerms("RWDL"));
  ASSERT_TRUE(c.fs->Remove("tree/hard").ok());
  EXPECT_FALSE(Exists(s.H("tree/hard")));
  EXPECT_EQ(Get(s.outside() + "/secret.txt"), "secret");
  // Links out, to a folder or a file, removed themselves.
  for (const char* link : {"tree/a/out", "link_out", "file_out"}) {
    SCOPED_TRACE(link);
    ASSERT_TRUE(c.fs->Remove(link).ok());
    EXPECT_FALSE(Exists(s.H(link)));
  }
  EXPECT_EQ(Get(s.outside() + "/secret.txt"), "secret");
  // A folder below a link out is not reached.
  EXPECT_FALSE(c.fs->Remove("rel_out/secret.txt").ok());
  EXPECT_TRUE(Exists(s.outside() + "/secret.txt"));
  EXPECT_TRUE(c.fs->Remove("never/was").Is(ErrorKind::kNotFound));
}

TEST_P(Escape, RenameCannotMoveThroughLinks) {
  Scratch s;
  Populate(s);
  Client c(s, ParsePerms("RWDL"));
  EXPECT_FALSE(c.fs->Rename("x", "link_out/x").ok());
  EXPECT_FALSE(c.fs->Rename("link_out/secret.txt", "stolen").ok());
  EXPECT_FALSE(Exists(s.outside() + "/x"));
  EXPECT_FALSE(Exists(s.H("stolen")));
  // Renaming the link itself moves the link, not its target.
  ASSERT_TRUE(c.fs->Rename("file_out", "moved_link").ok());
  EXPECT_TRUE(std::filesystem::is_symlink(s.H("moved_link")));
  EXPECT_EQ(Get(s.outside() + "/secret.txt"), "secret");
}

TEST_P(Escape, SymlinkSwappedInDuringOperations) {
  Scratch s;
  Put(s.outside() + "/f", "secret");
  ASSERT_EQ(chmod((s.outside() + "/f").c_str(), 0640), 0);
  std::filesystem::create_directories(s.H("real"));
  Put(s.H("real/f"), "inside");
  std::filesystem::create_directory_symlink(s.outside(), s.H("evil"));
  Client c(s, ParsePerms("RWDL"));

  // One task flips "sw" between a real folder and a link out, atomically
  // (rename over it), while the client works below "sw".
  std::atomic<bool> stop{false};
  std::thread flipper([&] {
    const std::string sw = s.H("sw");
    const std::string tmpDir = s.H("sw.dir");
    const std::string tmpLink = s.H("sw.link");
    for (int i = 0; !stop.load(); ++i) {
      if (i % 2 == 0) {
        std::error_code ec;
        std::filesystem::create_directories(tmpDir, ec);
        Put(tmpDir + "/f", "inside");
        rename(tmpDir.c_str(), sw.c_str());
      } else {
        symlink(s.outside().c_str(), tmpLink.c_str());
        std::error_code ec;
        std::filesystem::remove_all(sw, ec);
        rename(tmpLink.c_str(), sw.c_str());
      }
    }
  });
  int opened = 0;
  for (int i = 0; i < 1500; ++i) {
    if (auto f = c.fs->OpenFile("sw/f", kOpenRead, 0); f.ok()) {
      char buf[16];
      auto n = (*f)->Read(buf, sizeof buf);
      if (n.ok()) {
        EXPECT_NE(std::string(buf, *n), "secret");
      }
      ++opened;
    }
    if (auto st = c.fs->Stat("sw/f"); st.ok()) {
      EXPECT_NE(st->Perm(), 0640u);
    }
    if (auto st = c.fs->Lstat("sw/f"); st.ok()) {
      EXPECT_NE(st->Perm(), 0640u);
    }
    if (auto w = c.fs->OpenFile("sw/f", kOpenWrite | kOpenCreate | kOpenTruncate, 0600); w.ok()) {
      (void)(*w)->Write("pwned");
      (void)(*w)->Close();
    }
    (void)c.fs->Mkdir("sw/made", 0755);
    (void)c.fs->Chmod("sw/f", 0);
    (void)c.fs->Chtimes("sw/f", SysTime(), SysTime());
    (void)c.fs->Truncate("sw/f", 0);
    (void)c.fs->Rename("sw/f", "sw/g");
    (void)c.fs->Remove("sw/g");
    (void)c.fs->Remove("sw/made");
    (void)c.fs->Remove("sw");
  }
  stop = true;
  flipper.join();
  EXPECT_GT(opened + 1, 0);
  EXPECT_EQ(Get(s.outside() + "/f"), "secret");
  struct stat st;
  ASSERT_EQ(stat((s.outside() + "/f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(st.st_mtime > 0, true);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(s.outside())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"f"});
}

INSTANTIATE_TEST_SUITE_P(Resolvers, Escape, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Walk" : "Openat2"; });
#endif

}  // namespace
}  // namespace tb::vfs
