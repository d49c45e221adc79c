/*
 * Tests the file helpers of platform/file.h on real files in a temporary folder: bounded reads and
 * what ReadFile refuses, replacement by WriteFileAtomic with its mode and ownership, temporary
 * names, MakeDirs, appending opens, StatPath and RemoveFile. The FileTest fixture makes an empty
 * folder before each test and removes it afterwards. P() turns a relative name into a full path
 * inside that folder. Names() lets a test check that no temporary file was left behind.
 */
#include "platform/file.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>

namespace tb::platform {
namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
// The process number goes into the folder name, so separate test processes on one machine get
// separate folders.
unsigned long processId() { return ::GetCurrentProcessId(); }
#else
pid_t processId() { return ::getpid(); }
#endif

class FileTest : public ::testing::Test {
 protected:
  FileTest() {
    // The folder is named after the process and the current test. It is cleared first in case an
    // earlier process with the same number left it behind.
    dir_ = fs::temp_directory_path() / ("tbplatform-" + std::to_string(processId()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  ~FileTest() override { fs::remove_all(dir_); }
  std::string P(const std::string& rel) const { return (dir_ / rel).string(); }
  void Put(const std::string& rel, const std::string& data) const {
    std::ofstream(P(rel), std::ios::binary) << data;
  }
  // The names are sorted so that comparisons do not depend on the order in which the listing
  // returns them.
  std::vector<std::string> Names() const {
    auto n = ListNames(dir_.string());
    EXPECT_TRUE(n.ok());
    std::sort(n->begin(), n->end());
    return *n;
  }

  fs::path dir_;
};

TEST_F(FileTest, ReadFileRefusesWhatItMustNotRead) {
  Put("ok", "hello");
  Put("big", std::string(101, 'x'));
  fs::create_directory(P("folder"));
#ifndef _WIN32
  ASSERT_EQ(::mkfifo(P("fifo").c_str(), 0600), 0);
#endif
  struct Case {
    std::string name;
    std::optional<ErrorKind> kind;  // none: reads "hello"
    std::string message;
  };
  // Each expected message is built with P(), so it carries the full path. The "big" file holds 101
  // bytes, one more than the 100-byte limit passed to ReadFile below.
  const Case cases[] = {
      {"ok", std::nullopt, ""},
      {"missing", ErrorKind::kNotFound, "open " + P("missing") + ": no such file or directory"},
      {"big", ErrorKind::kTooLarge, "read " + P("big") + ": file is larger than 100 bytes"},
      {"folder", ErrorKind::kInvalidArgument, "open " + P("folder") + ": not a regular file"},
#ifndef _WIN32
      // Refused at once, without waiting for a writer.
      {"fifo", ErrorKind::kInvalidArgument, "open " + P("fifo") + ": not a regular file"},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ReadFile(P(c.name), 100);
    if (!c.kind) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*r, "hello");
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(r.error().Is(*c.kind)) << r.error().message();
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
}

TEST_F(FileTest, WriteFileAtomicReplacesWithTheExactModeAndLeavesNothingBehind) {
#ifndef _WIN32
  // The first write runs under umask 077, and the second asks for a different mode. The stat below
  // expects exactly 0600, the mode asked for by the replacing call.
  const mode_t old = ::umask(077);
#endif
  ASSERT_TRUE(WriteFileAtomic(P("cert.pem"), "first", 0644).ok());
#ifndef _WIN32
  ::umask(old);
#endif
  ASSERT_TRUE(WriteFileAtomic(P("cert.pem"), "second", 0600).ok());
  EXPECT_EQ(ReadFile(P("cert.pem"), 100).value(), "second");
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(::stat(P("cert.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
  // Only cert.pem is listed, so neither write left its temporary file in the folder.
  EXPECT_EQ(Names(), std::vector<std::string>{"cert.pem"});

  // A folder in the way of the rename: the old content stays, no temporary
  // file is left.
  fs::create_directories(P("taken/inner"));
  EXPECT_FALSE(WriteFileAtomic(P("taken"), "data", 0600).ok());
  EXPECT_TRUE(fs::is_directory(P("taken/inner")));
  EXPECT_EQ(Names(), (std::vector<std::string>{"cert.pem", "taken"}));

#ifndef _WIN32
  // Replaced by root, another account's file stays that account's.
  if (::geteuid() == 0) {
    // This runs only as root, since giving a file to another owner needs it. The owner and group
    // numbers are arbitrary.
    ASSERT_EQ(::chown(P("cert.pem").c_str(), 4321, 4322), 0);
    ASSERT_TRUE(WriteFileAtomic(P("cert.pem"), "third", 0600).ok());
    ASSERT_EQ(::stat(P("cert.pem").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4322u);
  }
#endif
}

// The temporary file is hidden and named after the file, or after the
// caller's prefix (the configuration's ".tarnbay-<digits>.tmp"); two never
// share a name.
TEST(TempFileNameTest, HiddenAndRandom) {
  // Two calls with the same file name and prefix must give different names. With no prefix, twelve
  // hex digits follow the file name; with a prefix, decimal digits follow it.
  struct Case {
    std::string_view prefix;
    std::string pattern;
  } cases[] = {
      {"", R"(\.cert\.pem\.[0-9a-f]{12}\.tmp)"},
      {".tarnbay-", R"(\.tarnbay-[0-9]+\.tmp)"},
  };
  for (const auto& c : cases) {
    const std::string a = detail::TempFileName("cert.pem", c.prefix).value();
    const std::string b = detail::TempFileName("cert.pem", c.prefix).value();
    EXPECT_TRUE(std::regex_match(a, std::regex(c.pattern))) << a;
    EXPECT_NE(a, b);
  }
}

TEST_F(FileTest, MakeDirsAndAppend) {
  ASSERT_TRUE(MakeDirs(P("a/b/c"), 0700).ok());
  // A second MakeDirs on a folder that already exists succeeds.
  ASSERT_TRUE(MakeDirs(P("a/b/c"), 0700).ok());
  EXPECT_TRUE(fs::is_directory(P("a/b/c")));
  Put("file", "x");
  // A regular file at the target path gives kNotDirectory.
  EXPECT_TRUE(MakeDirs(P("file"), 0700).Is(ErrorKind::kNotDirectory));
  // A file part way down is named, not the folder that could not be made.
  const Error deep = MakeDirs(P("file/sub/more"), 0700);
  EXPECT_TRUE(deep.Is(ErrorKind::kNotDirectory));
  EXPECT_EQ(deep.message(), "mkdir " + P("file") + ": not a directory");

  // Each line is written through a separate open and close, so the second open must append rather
  // than truncate. "one\n" plus "two\n" makes the 8 bytes checked below.
  for (const char* line : {"one\n", "two\n"}) {
    auto f = File::OpenAppend(P("a/log"), 0600);
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE(f->WriteAll(line).ok());
    ASSERT_TRUE(f->Close().ok());
  }
  auto info = StatPath(P("a/log"));
  ASSERT_TRUE(info.ok());
  EXPECT_TRUE(info->regular);
  EXPECT_EQ(info->size, 8);
  EXPECT_EQ(ReadFile(P("a/log"), 100).value(), "one\ntwo\n");
  ASSERT_TRUE(RemoveFile(P("a/log")).ok());
  // Removing a file that is already gone still reports success.
  EXPECT_TRUE(RemoveFile(P("a/log")).ok());
  EXPECT_TRUE(StatPath(P("a/log")).error().Is(ErrorKind::kNotFound));
}

}  // namespace
}  // namespace tb::platform
