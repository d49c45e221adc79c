#include "base/quote.h"

#include <gtest/gtest.h>

namespace tb {
namespace {

TEST(Quote, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\x", R"("C:\\x")"},
      {"a\nb\tc\r", R"("a\nb\tc\r")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x7f", R"("\x7f")"},
      {"\x1b[31m", R"("\x1b[31m")"},
      {"Tiếng Việt", "\"Tiếng Việt\""},
      {"bad\xff", R"("bad\xff")"},
      {"\xc2\x85", R"("\u0085")"},      // C1 control
      {"\xe2\x80\xa8", R"("\u2028")"},  // line separator
      {"bob\xc2\xa0", R"("bob\u00a0")"},  // no-break space
      {"a\xe2\x80\x83" "b\xe3\x80\x80", R"("a\u2003b\u3000")"},  // em and ideographic spaces
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // surrogate: not valid UTF-8
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

TEST(Utf8, ValidAndRepaired) {
  EXPECT_TRUE(ValidUtf8("héllo"));
  EXPECT_FALSE(ValidUtf8("\xc3"));
  EXPECT_FALSE(ValidUtf8("\xc0\xaf"));  // overlong "/"
  EXPECT_EQ(ToValidUtf8("a\xffz"), "a\xEF\xBF\xBDz");
  // A cut-off sequence of two bytes gives two replacement sequences, one for each leftover byte.
  EXPECT_EQ(ToValidUtf8("\xe2\x82"), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace tb
