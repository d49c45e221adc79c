/*
 * Tests the confined file access of platform/fs.h. RootDir holds a folder open and resolves every
 * later relative name beneath it, FileHandle reads and writes what it opens, and Listing reads a
 * folder's entries in batches. Each test builds a fresh Tree under the system temp folder, so
 * tests share no files. The kShown constants give the permission bits each platform reports for
 * the bits requested. RootDir::TEST_ForceWalk switches between two ways of resolving names; the
 * first test runs its cases under both and sets the switch back to false at the end of each pass.
 */
#include "platform/fs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>

namespace tb::platform {
namespace {

// The permission bits a file or folder shows after asking for these:
// Windows keeps only the owner's write bit, as the read-only attribute.
#ifdef _WIN32
constexpr uint32_t kShown600 = 0644;
constexpr uint32_t kShown640 = 0644;
constexpr uint32_t kShown700 = 0755;
#else
constexpr uint32_t kShown600 = 0600;
constexpr uint32_t kShown640 = 0640;
constexpr uint32_t kShown700 = 0700;
#endif

// <tmp>/root is held open; <tmp>/out lies beyond it, and on POSIX
// <tmp>/root/away is a link to it (Windows: tests/vfs/win32_test.cc).
class Tree {
 public:
  // A random name is drawn until create_directory reports a newly made folder, so a Tree never
  // reuses an existing one.
  Tree() {
    std::random_device rd;
    do {
      base_ = (std::filesystem::temp_directory_path() / ("tbfs" + std::to_string(rd()))).string();
    } while (!std::filesystem::create_directory(base_));
    std::filesystem::create_directories(base_ + "/root/dir");
    std::filesystem::create_directories(base_ + "/out");
    std::ofstream(base_ + "/root/f") << "hello";
    std::ofstream(base_ + "/out/secret") << "secret";
#ifndef _WIN32
    // This link is what the escape cases in RootDir.PathsStayBeneath try to follow.
    std::filesystem::create_directory_symlink(base_ + "/out", base_ + "/root/away");
#endif
  }
  // Removal errors go into ec and are dropped, so a failed cleanup does not throw from the
  // destructor.
  ~Tree() {
    std::error_code ec;
    std::filesystem::remove_all(base_, ec);
  }
  std::string root() const { return base_ + "/root"; }
  std::string out() const { return base_ + "/out"; }

 private:
  std::string base_;
};

// Only the access mode is set; create, exclusive, folder and perm keep their defaults.
OpenOptions opts(Access a) {
  OpenOptions o;
  o.access = a;
  return o;
}

TEST(RootDir, PathsStayBeneath) {
  for (bool walk : {false, true}) {
    SCOPED_TRACE(walk ? "walk" : "openat2");
    RootDir::TEST_ForceWalk(walk);
    Tree t;
    auto root = RootDir::Open(t.root());
    ASSERT_TRUE(root.ok()) << root.error().message();
    // kOther marks a case where only the failure is checked, not its kind. A null text skips the
    // message check. The ".." case climbs out of the root and must be refused as an invalid
    // argument rather than reach out/secret.
    struct Case {
      const char* rel;
      ErrorKind kind;
      const char* text;  // the whole message of Open, or nullptr
    } cases[] = {
        {"", ErrorKind::kInvalidArgument, "open : invalid argument"},
        {"/etc/passwd", ErrorKind::kInvalidArgument, "open /etc/passwd: invalid argument"},
        {"dir/../../out/secret", ErrorKind::kInvalidArgument, nullptr},
        {"missing", ErrorKind::kNotFound, "open missing: no such file or directory"},
#ifndef _WIN32
        // Through a link that leaves: openat2 names the escape, the walk
        // refuses every link.
        {"away/secret", walk ? ErrorKind::kOther : ErrorKind::kPermission,
         walk ? nullptr : "open away/secret: path escapes from parent"},
#endif
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.rel);
      auto h = root->Open(c.rel, opts(Access::kRead));
      ASSERT_FALSE(h.ok());
      if (c.kind != ErrorKind::kOther) {
        EXPECT_TRUE(h.error().Is(c.kind)) << h.error().message();
      }
      if (c.text != nullptr) {
        EXPECT_EQ(h.error().message(), c.text);
      }
      // The same names must also fail for Stat, for Mkdir of a folder beneath them, and for
      // SetMode, not only for Open.
      EXPECT_FALSE(root->Stat(c.rel, true).ok());
      EXPECT_FALSE(root->Mkdir(std::string(c.rel) + "/x", 0755).ok());
      EXPECT_FALSE(root->SetMode(c.rel, 0).ok());
    }
#ifndef _WIN32
    // The link itself is inside: it can be examined and removed.
    auto link = root->Stat("away", false);
    ASSERT_TRUE(link.ok()) << link.error().message();
    EXPECT_TRUE(link->IsLink());
    ASSERT_TRUE(root->Remove("away").ok());
    // Removing the link leaves the target's contents in place.
    EXPECT_TRUE(std::filesystem::exists(t.out() + "/secret"));
#endif
    RootDir::TEST_ForceWalk(false);
  }
}

TEST(FileHandle, ReadWriteSeekTruncateStat) {
  Tree t;
  auto root = RootDir::Open(t.root());
  ASSERT_TRUE(root.ok());
  OpenOptions o = opts(Access::kReadWrite);
  o.create = true;
  o.exclusive = true;
  o.perm = 0600;
  // With create and exclusive set, a second Open of the same name fails with kExists.
  auto h = root->Open("new", o);
  ASSERT_TRUE(h.ok()) << h.error().message();
  EXPECT_TRUE(root->Open("new", o).error().Is(ErrorKind::kExists));

  // Write leaves the position at 10. WriteAt puts "ab" at offset 2 without moving the position, so
  // the file holds "01ab456789". Seeking 4 back from the end gives 6, and Read then returns the
  // last four bytes, "6789".
  ASSERT_EQ(*h->Write("0123456789", 10), 10u);
  EXPECT_EQ(*h->Seek(0, Whence::kCurrent), 10);
  ASSERT_EQ(*h->WriteAt("ab", 2, 2), 2u);
  EXPECT_EQ(*h->Seek(-4, Whence::kEnd), 6);
  char buf[16];
  ASSERT_EQ(*h->Read(buf, sizeof buf), 4u);
  EXPECT_EQ(std::string(buf, 4), "6789");
  // ReadAt from offset 1 gives "1ab4". From offset 100, past the end at 10, it returns 0 bytes
  // rather than an error.
  ASSERT_EQ(*h->ReadAt(buf, 4, 1), 4u);
  EXPECT_EQ(std::string(buf, 4), "1ab4");
  EXPECT_EQ(*h->ReadAt(buf, 4, 100), 0u);
  // Truncating to 3 leaves "01a", hence the size 3 checked below.
  ASSERT_TRUE(h->Truncate(3).ok());
  ASSERT_TRUE(h->Sync().ok());
  auto st = h->Stat();
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(st->IsRegular());
  EXPECT_EQ(st->size, 3);
  EXPECT_EQ(st->mode & kModePerm, kShown600);
  // The id from the open handle equals the id found by name.
  EXPECT_EQ(st->id, root->Stat("new", true)->id);
  auto space = h->Space();
  ASSERT_TRUE(space.ok());
  EXPECT_GT(space->blocks, 0u);
  EXPECT_NE(h->native(), kNoFile);
  ASSERT_TRUE(h->Close().ok());
  EXPECT_FALSE(h->valid());
  // Close leaves the handle invalid, and closing it again is an error.
  EXPECT_FALSE(h->Close().ok());

  // A folder is refused where a file is wanted, and the other way round.
  OpenOptions folder = opts(Access::kExamine);
  folder.folder = true;
  EXPECT_TRUE(root->Open("f", folder).error().Is(ErrorKind::kNotDirectory));
  EXPECT_TRUE(root->Open("dir", opts(Access::kWrite)).error().Is(ErrorKind::kIsDirectory));
}

TEST(RootDir, ChangesByName) {
  Tree t;
  auto root = RootDir::Open(t.root());
  ASSERT_TRUE(root.ok());
  // "dir" already exists in the Tree, so only sub is made. A second call reports kExists.
  ASSERT_TRUE(root->Mkdir("dir/sub", 0700).ok());
  EXPECT_TRUE(root->Mkdir("dir/sub", 0700).Is(ErrorKind::kExists));
  EXPECT_EQ(root->Stat("dir/sub", true)->mode & kModePerm, kShown700);

  // Rename without replace never overwrites; with replace it does.
  std::ofstream(t.root() + "/g") << "g";
  // With replace false, the rename onto the existing g fails, and f keeps its 5 bytes.
  const Error kept = root->Rename("f", "g", false);
  EXPECT_TRUE(kept.Is(ErrorKind::kExists)) << kept.message();
  EXPECT_EQ(root->Stat("f", true)->size, 5);
  ASSERT_TRUE(root->Rename("f", "dir/sub/f", false).ok());
  // With replace true, the rename overwrites g, which then holds f's 5 bytes.
  ASSERT_TRUE(root->Rename("dir/sub/f", "g", true).ok());
  EXPECT_EQ(root->Stat("g", true)->size, 5);

  ASSERT_TRUE(root->SetMode("g", 0640).ok());
#ifdef _WIN32
  // Windows keeps times in steps of 100 ns.
  const SysTime when(std::chrono::seconds(1700000000) + std::chrono::nanoseconds(500));
#else
  // The extra nanoseconds make the comparison check the full precision of the stored time, not
  // only whole seconds.
  const SysTime when(std::chrono::seconds(1700000000) + std::chrono::nanoseconds(5));
#endif
  ASSERT_TRUE(root->SetTimes("g", when, when).ok());
  auto st = root->Stat("g", true);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->mode & kModePerm, kShown640);
  EXPECT_EQ(st->modified, when);
#ifndef _WIN32
  // (Windows, and Wine over Linux's relatime, may move the access time on
  // when a file is opened again.)
  EXPECT_EQ(st->accessed, when);
#endif
  // "." names the root folder itself.
  ASSERT_TRUE(root->SetTimes(".", when, when).ok());
  EXPECT_EQ(root->Stat(".", true)->modified, when);
  EXPECT_TRUE(root->Space(".").ok());

  // Removal of a file only while it is the same file. (The old file is
  // kept, so that the new one cannot reuse its number.)
  const FileId old = root->Stat("g", true)->id;
  ASSERT_TRUE(root->Rename("g", "g.old", false).ok());
  std::ofstream(t.root() + "/g") << "other";
  // The file with id old now lives at g.old, so g is a different file. RemoveIfSame refuses it
  // with kNotFound and leaves g in place.
  EXPECT_TRUE(root->RemoveIfSame("g", old).Is(ErrorKind::kNotFound));
  EXPECT_EQ(root->Stat("g", true)->size, 5);
  ASSERT_TRUE(root->RemoveIfSame("g", root->Stat("g", true)->id).ok());
  EXPECT_TRUE(root->Stat("g", false).error().Is(ErrorKind::kNotFound));

  // A folder removes only when empty.
  EXPECT_TRUE(root->Remove("dir").Is(ErrorKind::kNotEmpty));
  ASSERT_TRUE(root->Remove("dir/sub").ok());
  ASSERT_TRUE(root->Remove("dir").ok());

  // "away" cannot be opened as a folder: on POSIX it is a link that leaves the root, and on
  // Windows the Tree does not create it.
  auto sub = root->OpenFolder("away");
  EXPECT_FALSE(sub.ok());
  std::filesystem::create_directories(t.root() + "/a/b");
  auto ab = root->OpenFolder("a/b");
  ASSERT_TRUE(ab.ok());
  // Names opened through a sub-folder are confined to that sub-folder too, so climbing out with
  // ".." is refused.
  EXPECT_TRUE(ab->Open("../../f", opts(Access::kRead)).error().Is(ErrorKind::kInvalidArgument));
  ASSERT_TRUE(ab->Mkdir("c", 0755).ok());
  EXPECT_TRUE(std::filesystem::is_directory(t.root() + "/a/b/c"));
}

TEST(Listing, BatchesWithAPositionOfItsOwn) {
  Tree t;
  // The names vary in length, with i % 7 * 30 extra characters (up to 180), so entries of
  // different sizes fill the batches.
  for (int i = 0; i < 300; ++i) std::ofstream(t.root() + "/dir/n" + std::to_string(i) + std::string(i % 7 * 30, 'q'));
  auto root = RootDir::Open(t.root());
  ASSERT_TRUE(root.ok());
  OpenOptions o = opts(Access::kRead);
  o.folder = true;
  auto dir = root->Open("dir", o);
  ASSERT_TRUE(dir.ok());
  // A batch size of 0 must still return at least one entry per call, as the max with 1 below
  // allows.
  for (size_t batch : {size_t{0}, size_t{1}, size_t{13}, size_t{1000}}) {
    SCOPED_TRACE(batch);
    auto l = Listing::Open(*dir);
    ASSERT_TRUE(l.ok()) << l.error().message();
    std::multiset<std::string> names;
    for (;;) {
      auto next = l->Next(batch);
      ASSERT_TRUE(next.ok()) << next.error().message();
      if (next->empty()) break;
      EXPECT_LE(next->size(), std::max<size_t>(batch, 1));
      for (const auto& e : *next) {
        EXPECT_TRUE(e.stat.IsRegular());
        names.insert(e.name);
      }
    }
    // The multiset keeps duplicates. 300 entries that also make 300 distinct names show that no
    // name came twice and none was missed.
    EXPECT_EQ(names.size(), 300u);
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 300u);
    // Once the listing is exhausted, further calls keep returning an empty batch.
    EXPECT_TRUE(l->Next(1)->empty());
  }
  auto l = Listing::Open(*dir);
  ASSERT_TRUE(l.ok());
  l->Close();
  EXPECT_FALSE(l->valid());
  EXPECT_FALSE(l->Next(1).ok());
}

}  // namespace
}  // namespace tb::platform
