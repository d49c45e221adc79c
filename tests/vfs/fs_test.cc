// The confined file system: the permission matrix, the events, listings,
// modes and the home folder.
#include "vfs/fs.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#endif

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "vfs/testutil.h"

namespace tb::vfs {
namespace {

using testing::Attr;
using testing::Client;
using testing::Exists;
using testing::Get;
using testing::ParsePerms;
using testing::Put;
using testing::Scratch;

// home: file.txt ("hello"), other.txt, dir/inner.txt
void Populate(const Scratch& s) {
  // Every test that calls Populate starts from this known content, which the matrix checks again
  // after each refusal.
  Put(s.H("file.txt"), "hello");
  Put(s.H("other.txt"), "other");
  std::filesystem::create_directories(s.H("dir"));
  Put(s.H("dir/inner.txt"), "inner");
}

Error Outcome(const Result<std::shared_ptr<File>>& r) {
  // A successful open is closed right away, so no handle outlives the cell and any close error
  // becomes the outcome.
  if (!r.ok()) return r.error();
  return (*r)->Close();
}
template <typename T>
Error Outcome(const Result<T>& r) {
  // For other results the error itself is the outcome; the allowed cells require it to be ok when
  // the call succeeded.
  return r.error();
}

using Op = std::function<Error(FS&)>;

TEST(FSPermissions, Matrix) {
  // Columns: the permission sets below. a = allowed, d = denied (logged),
  // n = does not exist.
  const std::vector<std::string> sets = {"", "R", "L", "W", "WD", "RW", "RWDL"};
  struct Row {
    const char* name;
    Op op;
    const char* want;
  };
  // Letter i of want is the outcome with sets[i]; e.g. "open missing" is "dnnddnn": refused with
  // no permissions or with W alone, but not found once R or L is held, so the permission check
  // comes before the existence check.
  const std::vector<Row> rows = {
      {"open file for reading", [](FS& fs) { return Outcome(fs.OpenFile("file.txt", kOpenRead, 0)); }, "dadddaa"},
      {"open folder", [](FS& fs) { return Outcome(fs.OpenFile("dir", kOpenRead, 0)); }, "ddaddda"},
      {"open missing", [](FS& fs) { return Outcome(fs.OpenFile("missing", kOpenRead, 0)); }, "dnnddnn"},
      {"stat file", [](FS& fs) { return Outcome(fs.Stat("file.txt")); }, "daaddaa"},
      {"stat folder", [](FS& fs) { return Outcome(fs.Stat("/dir")); }, "aaaaaaa"},
      {"stat missing", [](FS& fs) { return Outcome(fs.Stat("missing")); }, "dnnddnn"},
      {"lstat file", [](FS& fs) { return Outcome(fs.Lstat("file.txt")); }, "daaddaa"},
      {"list folder", [](FS& fs) { return Outcome(fs.ReadDir("dir")); }, "ddaddda"},
      {"upload new file",
       [](FS& fs) { return Outcome(fs.OpenFile("new.txt", kOpenWrite | kOpenCreate | kOpenTruncate, 0644)); }, "dddaaaa"},
      {"upload over existing file",
       [](FS& fs) { return Outcome(fs.OpenFile("file.txt", kOpenWrite | kOpenCreate | kOpenTruncate, 0644)); }, "ddddada"},
      {"truncating open without create",
       [](FS& fs) { return Outcome(fs.OpenFile("file.txt", kOpenWrite | kOpenTruncate, 0)); }, "ddddada"},
      {"open read-write", [](FS& fs) { return Outcome(fs.OpenFile("file.txt", kOpenReadWrite, 0)); }, "dddddaa"},
      {"open for append", [](FS& fs) { return Outcome(fs.OpenFile("file.txt", kOpenWrite | kOpenAppend, 0)); },
       "dddaaaa"},
      {"mkdir", [](FS& fs) { return fs.Mkdir("newdir", 0755); }, "dddaaaa"},
      {"remove file", [](FS& fs) { return fs.Remove("file.txt"); }, "ddddada"},
      {"remove the home", [](FS& fs) { return fs.Remove("/"); }, "ddddddd"},
      {"rename to new name", [](FS& fs) { return fs.Rename("file.txt", "renamed.txt"); }, "dddaaaa"},
      {"rename onto existing", [](FS& fs) { return fs.Rename("file.txt", "other.txt"); }, "ddddada"},
      {"rename the home", [](FS& fs) { return fs.Rename(".", "x"); }, "ddddddd"},
      {"truncate shrinking", [](FS& fs) { return fs.Truncate("file.txt", 1); }, "ddddada"},
      {"truncate growing", [](FS& fs) { return fs.Truncate("file.txt", 100); }, "dddaaaa"},
      {"chmod", [](FS& fs) { return fs.Chmod("file.txt", 0600); }, "dddaaaa"},
      {"chtimes", [](FS& fs) { return fs.Chtimes("file.txt", Now(), Now()); }, "dddaaaa"},
  };
  for (const Row& row : rows) {
    // Each want string must have exactly one letter per permission set.
    ASSERT_EQ(std::string(row.want).size(), sets.size()) << row.name;
    for (size_t i = 0; i < sets.size(); ++i) {
      SCOPED_TRACE(std::string(row.name) + " with \"" + sets[i] + "\"");
      Scratch s;
      Populate(s);
      // A fresh home and client per cell, so the denied count starts at zero and earlier cells
      // change nothing.
      Client c(s, ParsePerms(sets[i]));
      ASSERT_NE(c.fs, nullptr);
      const Error e = row.op(*c.fs);
      switch (row.want[i]) {
        case 'a':
          EXPECT_TRUE(e.ok()) << e.message();
          EXPECT_EQ(c.capture->Count("denied"), 0u);
          break;
        case 'd':
          EXPECT_TRUE(e.Is(ErrorKind::kPermission)) << e.message();
          EXPECT_EQ(c.capture->Count("denied"), 1u);
          // Denied errors end in ": permission denied" after the operation and path.
          EXPECT_NE(e.message().find(": permission denied"), std::string::npos) << e.message();
          break;
        case 'n':
          EXPECT_TRUE(e.Is(ErrorKind::kNotFound)) << e.message();
          EXPECT_EQ(c.capture->Count("denied"), 0u);
          break;
      }
      // A refused operation touches nothing.
      if (row.want[i] == 'd') {
        // Files must be unchanged after a denial; "hello" and "other" are Populate's content.
        EXPECT_EQ(Get(s.H("file.txt")), "hello");
        EXPECT_EQ(Get(s.H("other.txt")), "other");
        EXPECT_TRUE(Exists(s.H("dir/inner.txt")));
      }
    }
  }
}

TEST(FSPermissions, DeniedEventAndErrorText) {
  Scratch s;
  Populate(s);
  Client c(s, ParsePerms("RL"));
  // The path is reported as the caller wrote it, leading slash included.
  const Error e = c.fs->Remove("/dir/inner.txt");
  EXPECT_EQ(e.message(), "remove /dir/inner.txt: permission denied");
  const log::Record* r = c.capture->Find("denied");
  ASSERT_NE(r, nullptr);
  // A denial is logged once, at warn level, with the operation and path as attributes.
  EXPECT_EQ(r->level, log::Level::kWarn);
  EXPECT_EQ(Attr(r, "op"), "remove");
  EXPECT_EQ(Attr(r, "path"), "/dir/inner.txt");

  const Error chmod = c.fs->Chmod("file.txt", 0600);
  EXPECT_EQ(chmod.message(), "chmod file.txt: permission denied");
  const auto recs = c.capture->Records();
  // The second denial is the second record, named chmod.
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(Attr(&recs[1], "op"), "chmod");
}

TEST(FSPermissions, WithoutDeleteUploadsOnlyNewFiles) {
  Scratch s;
  Populate(s);
  Client c(s, ParsePerms("RWL"));
  // The truncating open becomes a create-only open that finds the file.
  auto over = c.fs->OpenFile("file.txt", kOpenWrite | kOpenCreate | kOpenTruncate, 0644);
  // With W but no D, the truncating upload finds the existing file and is refused; "hello" stays.
  EXPECT_TRUE(over.error().Is(ErrorKind::kPermission));
  EXPECT_EQ(Get(s.H("file.txt")), "hello");
  // Renaming onto an existing name is refused naming the target.
  const Error e = c.fs->Rename("file.txt", "dir/inner.txt");
  // The error and the denied record name the existing target, not the source.
  EXPECT_EQ(e.message(), "rename dir/inner.txt: permission denied");
  const auto recs = c.capture->Records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(Attr(&recs[1], "path"), "dir/inner.txt");
}

TEST(FSEvents, ChangesAreLogged) {
  Scratch s;
  Populate(s);
  Client c(s, ParsePerms("RWDL"));
  ASSERT_TRUE(c.fs->Mkdir("/made", 0).ok());
  ASSERT_TRUE(c.fs->Rename("file.txt", "made/moved.txt").ok());
  // Removed directly on disk, which logs nothing, so the folder is empty for the Remove below.
  std::filesystem::remove(s.H("made/moved.txt"));
  // A backslash path reaches the same folder: Remove deletes it, and the event keeps the path as
  // given.
  ASSERT_TRUE(c.fs->Remove("\\made").ok());
  const auto recs = c.capture->Records();
  ASSERT_EQ(c.capture->Messages(), (std::vector<std::string>{"mkdir", "rename", "delete"}));
  EXPECT_EQ(Attr(&recs[0], "path"), "/made");
  EXPECT_EQ(Attr(&recs[1], "path"), "file.txt");
  EXPECT_EQ(Attr(&recs[1], "target"), "made/moved.txt");
  EXPECT_EQ(Attr(&recs[2], "path"), "\\made");
  // Successful changes log at info level, unlike denials at warn.
  for (const auto& r : recs) EXPECT_EQ(r.level, log::Level::kInfo);
  EXPECT_FALSE(Exists(s.H("made")));
}

TEST(FSOperations, HomeAliasesAndRemovalOfTheHome) {
  Scratch s;
  Populate(s);
  Client c(s, ParsePerms("RWDL"));
  // Every form, including ".." and "/../..", resolves to the home itself, never above it.
  for (const char* home : {"/", "", ".", "\\", "..", "/../.."}) {
    SCOPED_TRACE(home);
    auto st = c.fs->Stat(home);
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_TRUE(st->IsDir());
    EXPECT_TRUE(c.fs->Remove(home).Is(ErrorKind::kPermission));
    EXPECT_TRUE(c.fs->Rename(home, "elsewhere").Is(ErrorKind::kPermission));
  }
  // 6 aliases times the refused Remove and Rename each give 12 denials, even with full
  // permissions.
  EXPECT_EQ(c.capture->Count("denied"), 12u);
  EXPECT_TRUE(Exists(s.H("file.txt")));
}

TEST(FSOperations, ReadDirSortsByBytesAndRefusesFiles) {
  Scratch s;
#ifdef _WIN32
  // Names that differ only in letter case are one name on Windows.
  const std::vector<std::string> files = {"a", "_", "\xc3\xa9", "C"};
  const std::vector<std::string> want = {"C", "Z", "_", "a", "\xc3\xa9"};
#else
  const std::vector<std::string> files = {"b", "a", "B", "_", "\xc3\xa9"};
  const std::vector<std::string> want = {"B", "Z", "_", "a", "b", "\xc3\xa9"};
#endif
  // Sorting is by byte value: uppercase before '_', '_' before lowercase, and the non-ASCII name,
  // whose first byte is above every ASCII byte, last.
  for (const auto& n : files) Put(s.H(n), "x");
  std::filesystem::create_directories(s.H("Z"));
  Client c(s, ParsePerms("RL"));
  auto list = c.fs->ReadDir("/");
  ASSERT_TRUE(list.ok()) << list.error().message();
  std::vector<std::string> names;
  for (const auto& fi : *list) names.push_back(fi.name);
  EXPECT_EQ(names, want);
  // Entry 1 is the folder "Z"; entry 0 is a 1-byte file.
  EXPECT_TRUE((*list)[1].IsDir());
  EXPECT_EQ((*list)[0].size, 1);

  auto onFile = c.fs->ReadDir("a");
  // The error names the operation as readdir and the path as given.
  EXPECT_EQ(onFile.error().message(), "readdir a: not a directory");
  // Listing opened and closed a handle of its own: no transfer event.
  EXPECT_TRUE(c.capture->Messages().empty());
}

// A folder read in batches: every entry exactly once whatever the batch
// size, entries removed meanwhile skipped, links shown as links.
TEST(FSOperations, OpenDirReadsInBatches) {
  Scratch s;
  std::set<std::string> want;
  // 700 files, plus the link on POSIX.
  for (int i = 0; i < 700; ++i) {
    // Long and short names, so that system reads end at varied entries.
    const std::string name = "n" + std::to_string(i) + std::string(static_cast<size_t>(i % 5) * 40, 'q');
    Put(s.H(name), std::string(static_cast<size_t>(i % 3), 'x'));
    want.insert(name);
  }
#ifndef _WIN32
  // (Windows links are made outside the program: win32_test.cc.)
  std::filesystem::create_directory_symlink(s.outside(), s.H("out"));
  want.insert("out");
#endif
  Client c(s, ParsePerms("RL"));
  // Batch sizes from 1 up to more than the number of entries; each must yield every entry exactly
  // once.
  for (size_t batch : {size_t{1}, size_t{7}, size_t{256}, size_t{5000}}) {
    SCOPED_TRACE(batch);
    auto dir = c.fs->OpenDir("/");
    ASSERT_TRUE(dir.ok()) << dir.error().message();
    std::multiset<std::string> got;
    for (;;) {
      auto next = (*dir)->Next(batch);
      ASSERT_TRUE(next.ok()) << next.error().message();
      // An empty batch marks the end of the listing.
      if (next->empty()) break;
      EXPECT_LE(next->size(), batch);
      for (const auto& fi : *next) {
        got.insert(fi.name);
        if (fi.name == "out") {
          EXPECT_TRUE(fi.IsSymlink());
        }
      }
    }
    EXPECT_EQ(got, std::multiset<std::string>(want.begin(), want.end()));
    // After the end, Next keeps returning an empty batch rather than an error.
    EXPECT_TRUE((*dir)->Next(batch)->empty());
  }

  // Removed between two batches: never shown, and no error.
  auto dir = c.fs->OpenDir("/");
  ASSERT_TRUE(dir.ok());
  auto first = (*dir)->Next(10);
  ASSERT_TRUE(first.ok());
  std::set<std::string> seen;
  for (const auto& fi : *first) seen.insert(fi.name);
  for (const auto& name : want) {
    if (!seen.count(name) && name != "out") std::filesystem::remove(s.H(name));
  }
  auto rest = (*dir)->Next(5000);
  ASSERT_TRUE(rest.ok()) << rest.error().message();
  for (const auto& fi : *rest) EXPECT_EQ(fi.name, "out");

  (*dir)->Close();
  // After Close, Next fails with kClosed.
  EXPECT_TRUE((*dir)->Next(1).error().Is(ErrorKind::kClosed));
  // The refusals of opening: a file, and an account without List.
  Put(s.H("afile"), "x");
  EXPECT_EQ(c.fs->OpenDir("afile").error().message(), "readdir afile: not a directory");
  Client noList(s, ParsePerms("R"));
  EXPECT_TRUE(noList.fs->OpenDir("/").error().Is(ErrorKind::kPermission));
}

#ifndef _WIN32
// The umask and the permission bits beyond the owner's write bit are
// POSIX's; Windows keeps only the read-only attribute (win32_test.cc).
TEST(FSOperations, ModesOfNewFilesAndFolders) {
  Scratch s;
  // umask 022 makes the expected modes fixed; the old mask is restored at the end.
  const mode_t old = umask(022);
  Client c(s, ParsePerms("RWDL"));
  struct Case {
    const char* name;
    uint32_t perm;
    bool dir;
    uint32_t want;
  };
  // Mode 0 gets the defaults 0755 for folders and 0644 for files; 0700 and 0600 are kept, while
  // 0111 and 04755 end up 0644.
  const Case cases[] = {
      {"d0", 0, true, 0755},       {"d700", 0700, true, 0700},  {"f0", 0, false, 0644},
      {"f111", 0111, false, 0644}, {"f600", 0600, false, 0600}, {"f4755", 04755, false, 0644},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    if (k.dir) {
      ASSERT_TRUE(c.fs->Mkdir(k.name, k.perm).ok());
    } else {
      auto f = c.fs->OpenFile(k.name, kOpenWrite | kOpenCreate | kOpenExclusive, k.perm);
      ASSERT_TRUE(f.ok()) << f.error().message();
      ASSERT_TRUE((*f)->Close().ok());
    }
    auto st = c.fs->Stat(k.name);
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(st->Perm(), k.want);
  }
  // Only the permission bits of 0100640 apply, giving 0640.
  ASSERT_TRUE(c.fs->Chmod("f0", 0100640).ok());
  EXPECT_EQ(c.fs->Stat("f0")->Perm(), 0640u);
  umask(old);
}
#endif

TEST(FSOperations, TruncateAndChtimesByName) {
  Scratch s;
  Populate(s);
  Client c(s, ParsePerms("RWL"));
  // The upload limit also binds truncation by name: 10 fits, 11 is refused as too large, not as a
  // denial.
  c.fs->SetMaxFileSize(10);
  // RWL may grow a file by name, as in the matrix; here from 5 to 10 bytes.
  EXPECT_TRUE(c.fs->Truncate("file.txt", 10).ok());
  const Error big = c.fs->Truncate("file.txt", 11);
  EXPECT_EQ(big.message(), "truncate file.txt: file is larger than the upload limit");
  EXPECT_EQ(c.capture->Count("denied"), 0u);
  EXPECT_TRUE(c.fs->Truncate("missing", 1).Is(ErrorKind::kNotFound));
  const SysTime t = SysTime(std::chrono::seconds(1700000000));
  ASSERT_TRUE(c.fs->Chtimes("dir", t, t).ok());
  // The modification time set on a folder reads back exactly.
  EXPECT_EQ(c.fs->Stat("dir")->mtime, t);
}

#ifndef _WIN32
// FIFOs are POSIX's; the devices of Windows are refused by name.
TEST(FSOperations, SpecialFilesAreRefusedWithoutBlocking) {
  Scratch s;
  // A FIFO: opening it with no peer could block, so every open mode must fail at once.
  ASSERT_EQ(mkfifo(s.H("pipe").c_str(), 0644), 0);
  Client c(s, ParsePerms("RWDL"));
  for (int flags : {kOpenRead, kOpenWrite, kOpenWrite | kOpenCreate | kOpenTruncate, kOpenReadWrite}) {
    SCOPED_TRACE(flags);
    auto f = c.fs->OpenFile("pipe", flags, 0644);
    EXPECT_FALSE(f.ok());
    // The error text must not reveal the host path of the scratch base.
    EXPECT_EQ(f.error().message().find(s.base()), std::string::npos);
  }
  // Stat still works on the FIFO; only opening it is refused.
  EXPECT_TRUE(c.fs->Stat("pipe").ok());
}
#endif

TEST(FSHome, OpenHomeMakesMissingFoldersAndRefusesEscapes) {
  Scratch s;
  // Missing folders along the home path are created.
  auto h = OpenHome(s.root(), "sub/new");
  ASSERT_TRUE(h.ok()) << h.error().message();
  EXPECT_TRUE(std::filesystem::is_directory(s.root() + "/sub/new"));
  auto whole = OpenHome(s.root(), ".");
  ASSERT_TRUE(whole.ok());
  FS fs(*whole, ParsePerms("RL"), log::Logger());
  // With the root itself as home, the scratch home folder is visible by name.
  EXPECT_TRUE(fs.Stat("home").ok());

  // Homes that leave the root are refused: a parent path, an absolute path, and a root that does
  // not exist.
  EXPECT_FALSE(OpenHome(s.root(), "../outside").ok());
  EXPECT_FALSE(OpenHome(s.root(), "/etc").ok());
  EXPECT_FALSE(OpenHome(s.base() + "/missing", "x").ok());
#ifndef _WIN32
  // A home that is a link out of the root is not followed. (Windows:
  // win32_test.cc, with a link made outside the program.)
  std::filesystem::create_directory_symlink(s.outside(), s.root() + "/linked");
  auto linked = OpenHome(s.root(), "linked");
  EXPECT_FALSE(linked.ok());
  // A link leading out of the root is refused as a permission error, not followed.
  EXPECT_TRUE(linked.error().Is(ErrorKind::kPermission)) << linked.error().message();
#endif
}

TEST(FSHome, CloseEndsTheFileSystemButNotOpenFiles) {
  Scratch s;
  Populate(s);
  Client c(s, ParsePerms("RWDL"));
  auto f = c.fs->OpenFile("file.txt", kOpenRead, 0);
  ASSERT_TRUE(f.ok());
  // Closing the file system ends calls on it with kClosed, but a handle opened before keeps
  // reading its 5 bytes and closes cleanly.
  ASSERT_TRUE(c.fs->Close().ok());
  EXPECT_TRUE(c.fs->Stat("file.txt").error().Is(ErrorKind::kClosed));
  char buf[5];
  auto n = (*f)->Read(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 5u);
  EXPECT_TRUE((*f)->Close().ok());
}

}  // namespace
}  // namespace tb::vfs
