/*
 * Checks path cleaning in both separator modes. CleanPath collapses repeated separators and "."
 * and ".." elements, and keeps leading ".." on relative paths. CleanRootedPath does the same under
 * a root it never climbs above. HasDotDot detects ".." elements.
 */
#include "base/path.h"

#include <gtest/gtest.h>

namespace tb {
namespace {

// Every way the program cleans paths: configuration paths (slash, keeps
// rootedness), account homes (both separators), FTP and SFTP client paths
// (rooted, both separators or slash only), the file system's client paths.
TEST(CleanPath, Table) {
  // With "/" only, a backslash is an ordinary character, so "a\b" stays one element; with both
  // separators it becomes "a/b". An empty or fully cancelled path gives "." or "/", and ".." at
  // the root is dropped.
  struct Case {
    const char* in;
    const char* slash;         // CleanPath, "/" only
    const char* both;          // CleanPath, "/" and "\"
    const char* rooted;        // CleanRootedPath, "/" only
    const char* rootedBoth;    // CleanRootedPath, "/" and "\"
  } cases[] = {
      {"", ".", ".", "/", "/"},
      {".", ".", ".", "/", "/"},
      {"/", "/", "/", "/", "/"},
      {"//", "/", "/", "/", "/"},
      {"a", "a", "a", "/a", "/a"},
      {"a/", "a", "a", "/a", "/a"},
      {"a//b///c", "a/b/c", "a/b/c", "/a/b/c", "/a/b/c"},
      {"/a/b/", "/a/b", "/a/b", "/a/b", "/a/b"},
      {"./a/./b/.", "a/b", "a/b", "/a/b", "/a/b"},
      {"a/..", ".", ".", "/", "/"},
      {"a/../..", "..", "..", "/", "/"},
      {"../a", "../a", "../a", "/a", "/a"},
      {"../../a/../b", "../../b", "../../b", "/b", "/b"},
      {"a/b/../../../c", "../c", "../c", "/c", "/c"},
      {"/../..", "/", "/", "/", "/"},
      {"/../a/..", "/", "/", "/", "/"},
      {"..a/.b/...", "..a/.b/...", "..a/.b/...", "/..a/.b/...", "/..a/.b/..."},
      {"a\\b", "a\\b", "a/b", "/a\\b", "/a/b"},
      {"\\a\\..\\..\\b\\", "\\a\\..\\..\\b\\", "/b", "/\\a\\..\\..\\b\\", "/b"},
      {"..\\..\\x", "..\\..\\x", "../../x", "/..\\..\\x", "/x"},
      {"a\\/b", "a\\/b", "a/b", "/a\\/b", "/a/b"},
      {"\\", "\\", "/", "/\\", "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.slash);
    EXPECT_EQ(CleanPath(c.in, PathSeparators::kSlashOrBackslash), c.both);
    EXPECT_EQ(CleanRootedPath(c.in), c.rooted);
    EXPECT_EQ(CleanRootedPath(c.in, PathSeparators::kSlashOrBackslash), c.rootedBoth);
  }
}

// HasDotDot is true only when ".." is a whole element, so "..b", "..." and "a.." do not count. A
// backslash counts as a separator only in the second mode.
TEST(CleanPath, HasDotDot) {
  struct Case {
    const char* in;
    bool slash, both;
  } cases[] = {
      {"", false, false},        {"..", true, true},        {"a/..", true, true},    {"../a", true, true},
      {"a/../b", true, true},    {"a/..b", false, false},   {"...", false, false},   {"a\\..", false, true},
      {"..\\a", false, true},    {"a/.", false, false},     {"/..", true, true},     {"a..", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(HasDotDot(c.in), c.slash);
    EXPECT_EQ(HasDotDot(c.in, PathSeparators::kSlashOrBackslash), c.both);
  }
}

}  // namespace
}  // namespace tb
