// The confined file system on Windows: names Windows cannot hold as they
// are, links that lead out of the home, and the read-only attribute as the
// owner's write bit. Runs under Wine in the cross build; the links are made
// from the Linux side (Wine cannot make them, Windows only for privileged
// accounts), and those tests are skipped where that side is missing.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "vfs/root.h"
#include "vfs/testutil.h"

namespace tb::vfs {
namespace {

using testing::Client;
using testing::Exists;
using testing::Get;
using testing::Native;
using testing::ParsePerms;
using testing::Put;
using testing::Scratch;

std::wstring wide(const std::string& utf8) {
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

// Wine's name for a path on the Linux side, or "" outside Wine.
std::string unixPath(const std::string& path) {
  using ToUnix = char*(CDECL*)(const wchar_t*);
  const HMODULE k32 = ::GetModuleHandleW(L"kernel32.dll");
  const auto toUnix = reinterpret_cast<ToUnix>(
      reinterpret_cast<void (*)()>(::GetProcAddress(k32, "wine_get_unix_file_name")));
  if (toUnix == nullptr) return "";
  char* u = toUnix(wide(path).c_str());
  if (u == nullptr) return "";
  std::string out(u);
  ::HeapFree(::GetProcessHeap(), 0, u);
  return out;
}

// Runs a shell command on the Linux side and waits until it has run: Wine
// starts a Linux program without a process handle to wait on, so the
// command ends by making a marker file.
bool linuxShell(const Scratch& s, const std::string& command) {
  const std::string marker = s.base() + "/.done";
  const std::string unixMarker = unixPath(marker);
  if (unixMarker.empty()) return false;
  std::wstring line = L"sh -c \"" + wide(command + " && /bin/touch '" + unixMarker + "'") + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(L"Z:\\bin\\sh", line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    return false;
  }
  if (pi.hProcess != nullptr) ::CloseHandle(pi.hProcess);
  if (pi.hThread != nullptr) ::CloseHandle(pi.hThread);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!Exists(marker)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::filesystem::remove(Native(marker));
  return true;
}

// A scratch tree with links planted from the Linux side:
// home: x, dir/inner.txt, link_out -> outside, rel_out -> ../../outside,
// file_out -> outside/secret.txt, dangling_out -> outside/planted.txt,
// link_in -> dir; outside: secret.txt. Removed from the Linux side too:
// Windows' removal would walk through the links.
struct Planted {
  Planted() {
    Put(s.H("x"), "inside");
    std::filesystem::create_directories(Native(s.H("dir")));
    Put(s.H("dir/inner.txt"), "inner");
    Put(s.outside() + "/secret.txt", "secret");
    const std::string home = unixPath(s.home());
    const std::string out = unixPath(s.outside());
    if (home.empty()) return;
    std::string cmd = "cd '" + home + "'";
    for (const auto& [target, link] : std::vector<std::pair<std::string, std::string>>{
             {out, "link_out"},
             {"../../outside", "rel_out"},
             {out + "/secret.txt", "file_out"},
             {out + "/planted.txt", "dangling_out"},
             {"dir", "link_in"},
         }) {
      cmd += " && /bin/ln -s '" + target + "' '" + link + "'";
    }
    planted = linuxShell(s, cmd);
  }
  ~Planted() {
    const std::string base = unixPath(s.base());
    if (!base.empty()) linuxShell(s, "/bin/rm -rf '" + base + "/root' '" + base + "/outside'");
  }

  // Nothing outside the home was written, made, changed or removed.
  void OutsideUntouched() const {
    EXPECT_EQ(Get(s.outside() + "/secret.txt"), "secret");
    EXPECT_FALSE(Exists(s.outside() + "/planted.txt"));
    EXPECT_FALSE(Exists(s.outside() + "/sub"));
    EXPECT_FALSE(Exists(s.outside() + "/x"));
    const DWORD a = ::GetFileAttributesW(Native(s.outside() + "/secret.txt").c_str());
    EXPECT_EQ(a & FILE_ATTRIBUTE_READONLY, 0u);
  }

  Scratch s;
  bool planted = false;
};

bool underWine() { return !unixPath("C:\\").empty(); }

TEST(WindowsPaths, NamesAndLinksTable) {
  if (!underWine()) GTEST_SKIP() << "links are planted from the Linux side of Wine";
  enum Want {
    kDenied,   // refused by the file system's own path rule, logged
    kBadName,  // no name Windows holds as it is: refused by the handle
    kLeaves,   // leads out of the home: the handle's refusal
    kInside,   // works
  };
  struct Case {
    std::string path;
    Want want;
  };
  const std::vector<Case> cases = {
      {"NUL", kDenied},
      {"dir/Con.txt", kDenied},
      {"com1 ", kDenied},
      {"LPT\xc2\xb2.log", kDenied},
      {"x:stream", kDenied},
      {"C:/Windows/win.ini", kDenied},
      // Windows would strip the dot and the space and reach "x".
      {"x.", kBadName},
      {"x ", kBadName},
      {"dir/inner.txt.", kBadName},
      {"...", kBadName},
      {"a<b", kBadName},
      {"a>b", kBadName},
      {"a\"b", kBadName},
      {"a|b", kBadName},
      {"a?b", kBadName},
      {"x*", kBadName},
      {"a\x01z", kBadName},
      {"link_out/secret.txt", kLeaves},
      {"rel_out/secret.txt", kLeaves},
      {"file_out", kLeaves},
      {"dangling_out", kLeaves},
      {"link_in/inner.txt", kInside},
      {"dir/inner.txt", kInside},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Planted t;
    ASSERT_TRUE(t.planted);
    const Scratch& s = t.s;
    Client cl(s, ParsePerms("RWDL"));
    ASSERT_NE(cl.fs, nullptr);
    auto f = cl.fs->OpenFile(c.path, kOpenRead, 0);
    std::string read;
    if (f.ok()) {
      char buf[64];
      auto n = (*f)->Read(buf, sizeof buf);
      ASSERT_TRUE(n.ok());
      read.assign(buf, *n);
      ASSERT_TRUE((*f)->Close().ok());
    }
    auto st = cl.fs->Stat(c.path);
    auto lst = cl.fs->Lstat(c.path);
    auto w = cl.fs->OpenFile(c.path, kOpenWrite | kOpenCreate | kOpenTruncate, 0644);
    if (w.ok()) {
      ASSERT_TRUE((*w)->Write(read).ok());  // what was there
      ASSERT_TRUE((*w)->Close().ok());
    }
    const Error mk = cl.fs->Mkdir(c.path + "/sub", 0755);
    const Error ch = cl.fs->Chmod(c.path, 0444);
    const Error tr = cl.fs->Truncate(c.path, 0);
    const Error mv = cl.fs->Rename("x", c.path);
    const Error rm = cl.fs->Remove(c.path);
    const std::vector<const Error*> all = {&f.error(), &st.error(), &lst.error(), &w.error(), &mk,
                                           &ch,        &tr,         &mv,          &rm};
    for (const Error* e : all) EXPECT_EQ(e->message().find(s.base()), std::string::npos) << e->message();

    switch (c.want) {
      case kDenied:
        for (const Error* e : all) EXPECT_TRUE(e->Is(ErrorKind::kPermission)) << e->message();
        EXPECT_EQ(cl.capture->Count("denied"), all.size());
        break;
      case kBadName:
        for (const Error* e : all) {
          EXPECT_TRUE(e->Is(ErrorKind::kInvalidArgument)) << e->message();
        }
        EXPECT_EQ(cl.capture->Count("denied"), 0u);
        break;
      case kLeaves:
        EXPECT_FALSE(f.ok());
        EXPECT_FALSE(st.ok());
        EXPECT_FALSE(w.ok());
        EXPECT_FALSE(ch.ok());
        EXPECT_FALSE(tr.ok());
        EXPECT_EQ(cl.capture->Count("denied"), 0u);
        break;
      case kInside:
        ASSERT_TRUE(f.ok()) << f.error().message();
        EXPECT_EQ(read, "inner");
        EXPECT_TRUE(st.ok()) << st.error().message();
        EXPECT_TRUE(w.ok()) << w.error().message();
        EXPECT_TRUE(ch.ok()) << ch.message();
        EXPECT_EQ(cl.capture->Count("denied"), 0u);
        break;
    }
    // The handle refuses what Windows cannot hold by itself too, whatever
    // the file system above it checks first.
    if (c.want == kDenied || c.want == kBadName) {
      auto root = Root::Open(s.home());
      ASSERT_TRUE(root.ok()) << root.error().message();
      platform::OpenOptions make;
      make.access = platform::Access::kWrite;
      make.create = true;
      make.truncate = true;
      auto made = (*root)->OpenAt(c.path, make);
      EXPECT_TRUE(!made.ok() && made.error().Is(ErrorKind::kInvalidArgument));
      auto seen = (*root)->Stat(c.path);
      EXPECT_TRUE(!seen.ok() && seen.error().Is(ErrorKind::kInvalidArgument));
      EXPECT_TRUE((*root)->Mkdir(c.path, 0755).Is(ErrorKind::kInvalidArgument));
    }
    // A name that Windows would have cut short left "x" alone.
    if (c.want == kBadName) {
      EXPECT_EQ(Get(s.H("x")), "inside");
    }
    t.OutsideUntouched();
  }
}

TEST(WindowsPaths, HomeThroughALinkOutIsRefused) {
  if (!underWine()) GTEST_SKIP() << "links are planted from the Linux side of Wine";
  Planted t;
  ASSERT_TRUE(t.planted);
  ASSERT_TRUE(linuxShell(t.s, "/bin/ln -s '" + unixPath(t.s.outside()) + "' '" + unixPath(t.s.root()) + "/linked'"));
  auto linked = OpenHome(t.s.root(), "linked");
  ASSERT_FALSE(linked.ok());
  EXPECT_TRUE(linked.error().Is(ErrorKind::kPermission)) << linked.error().message();
  // The home itself lists with its links among the names.
  Client c(t.s, ParsePerms("RL"));
  auto list = c.fs->ReadDir("/");
  ASSERT_TRUE(list.ok()) << list.error().message();
  std::set<std::string> names;
  for (const auto& fi : *list) names.insert(fi.name);
  EXPECT_TRUE(names.count("x") && names.count("dir") && names.count("link_out"));
  t.OutsideUntouched();
}

bool ReadOnly(const std::string& path) {
  const DWORD a = ::GetFileAttributesW(Native(path).c_str());
  EXPECT_NE(a, INVALID_FILE_ATTRIBUTES);
  return (a & FILE_ATTRIBUTE_READONLY) != 0;
}

TEST(WindowsModes, TheOwnersWriteBitIsTheReadOnlyAttribute) {
  Scratch s;
  Client c(s, ParsePerms("RWDL"));
  // Made without the owner's write bit: read-only, and shown so.
  auto made = c.fs->OpenFile("ro", kOpenWrite | kOpenCreate | kOpenExclusive, 0444);
  ASSERT_TRUE(made.ok()) << made.error().message();
  ASSERT_TRUE((*made)->Write("data").ok());  // the creating open may write
  ASSERT_TRUE((*made)->Close().ok());
  EXPECT_TRUE(ReadOnly(s.H("ro")));
  EXPECT_EQ(c.fs->Stat("ro")->Perm(), 0444u);
  EXPECT_TRUE(c.fs->OpenFile("ro", kOpenWrite, 0).error().Is(ErrorKind::kPermission));

  // chmod both ways; only the owner's write bit counts.
  ASSERT_TRUE(c.fs->Chmod("ro", 0600).ok());
  EXPECT_FALSE(ReadOnly(s.H("ro")));
  EXPECT_EQ(c.fs->Stat("ro")->Perm(), 0644u);
  ASSERT_TRUE(c.fs->Chmod("ro", 0577).ok());
  EXPECT_TRUE(ReadOnly(s.H("ro")));
  EXPECT_EQ(c.fs->Stat("ro")->Perm(), 0444u);
  // Times still change on a read-only file.
  const SysTime t = SysTime(std::chrono::seconds(1700000000) + std::chrono::nanoseconds(500));
  ASSERT_TRUE(c.fs->Chtimes("ro", t, t).ok());
  EXPECT_EQ(c.fs->Stat("ro")->mtime, t);

  // Folders keep 0755 whatever is asked.
  ASSERT_TRUE(c.fs->Mkdir("d", 0500).ok());
  ASSERT_TRUE(c.fs->Chmod("d", 0500).ok());
  EXPECT_EQ(c.fs->Stat("d")->Perm(), 0755u);

  // Removed and renamed over as on POSIX, where a file's own mode does not
  // keep it.
  Put(s.H("other"), "other");
  ASSERT_TRUE(c.fs->Rename("other", "moved").ok());
  ASSERT_TRUE(c.fs->Remove("ro").ok());
  EXPECT_FALSE(Exists(s.H("ro")));
  EXPECT_EQ(Get(s.H("moved")), "other");
}

}  // namespace
}  // namespace tb::vfs
