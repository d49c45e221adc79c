/*
 * Drives a FlagSet through parsing, error output and help text. Parse stores values through the
 * pointers returned when the flags were declared. It writes help to the first stream and errors to
 * the second, and leaves the arguments after the flags in Args().
 */
#include "base/flags.h"

#include <sstream>

#include <gtest/gtest.h>

namespace tb {
namespace {

// fs is declared first because the pointer members are initialized from it. A fresh fixture per
// case gives each parse new defaults and empty streams.
struct Fixture {
  FlagSet fs{"init"};
  std::string* config = fs.String("config", "tarnbay.json", "configuration file to write");
  std::string* root = fs.String("root", "files", "folder to share");
  bool* noacc = fs.Bool("no-accounts", false, "leave out the example accounts");
  int64_t* n = fs.Int("n", 0, "a number");
  std::ostringstream out, err;
  FlagSet::Outcome Parse(std::vector<std::string> args) { return fs.Parse(args, out, err); }
};

TEST(FlagSet, ValueForms) {
  // A flag takes one or two dashes, with its value after "=" or as the next argument; a bool takes
  // a value only after "=". Parsing stops at the first non-flag or a lone "-", and both stay in
  // Args(), while a "--" terminator is dropped.
  struct Case {
    std::vector<std::string> args;
    std::string config, root;
    bool noacc;
    int64_t n;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, "tarnbay.json", "files", false, 0, {}},
      {{"-config", "a.json"}, "a.json", "files", false, 0, {}},
      {{"--config=b.json", "-root=x"}, "b.json", "x", false, 0, {}},
      {{"-config", "-root"}, "-root", "files", false, 0, {}},  // a value may begin with a dash
      {{"-no-accounts", "-n", "7"}, "tarnbay.json", "files", true, 7, {}},
      {{"-no-accounts=false"}, "tarnbay.json", "files", false, 0, {}},
      {{"--no-accounts=true", "stop", "-root", "y"}, "tarnbay.json", "files", true, 0, {"stop", "-root", "y"}},
      {{"-", "-root", "y"}, "tarnbay.json", "files", false, 0, {"-", "-root", "y"}},
      {{"--", "-root", "y"}, "tarnbay.json", "files", false, 0, {"-root", "y"}},
  };
  for (const auto& c : cases) {
    Fixture f;
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ASSERT_EQ(f.Parse(c.args), FlagSet::Outcome::kOk) << f.err.str();
    EXPECT_EQ(*f.config, c.config);
    EXPECT_EQ(*f.root, c.root);
    EXPECT_EQ(*f.noacc, c.noacc);
    EXPECT_EQ(*f.n, c.n);
    EXPECT_EQ(f.fs.Args(), c.rest);
  }
}

TEST(FlagSet, ErrorsPrintProblemAndListing) {
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  } cases[] = {
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"-config"}, "flag needs an argument: -config"},
      {{"-no-accounts=maybe"}, "invalid boolean value \"maybe\" for -no-accounts: parse error"},
      {{"-n", "1.5"}, "invalid value \"1.5\" for flag -n: parse error"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    Fixture f;
    SCOPED_TRACE(c.first_line);
    EXPECT_EQ(f.Parse(c.args), FlagSet::Outcome::kError);
    // On error, the first line names the problem and the whole usage listing follows it on the
    // error stream.
    EXPECT_EQ(f.err.str(), c.first_line + "\n" + f.fs.Usage());
    EXPECT_EQ(f.out.str(), "");
  }
}

// Help goes to the output stream with flags sorted by name. A string flag shows its type and its
// non-empty default, while the int with default 0 and the false bool show no default.
TEST(FlagSet, HelpListsFlagsAlphabetically) {
  for (const char* h : {"-h", "--help", "-help"}) {
    Fixture f;
    EXPECT_EQ(f.Parse({h}), FlagSet::Outcome::kHelp);
    EXPECT_EQ(f.out.str(),
              "Usage of init:\n"
              "  -config string\n"
              "    \tconfiguration file to write (default \"tarnbay.json\")\n"
              "  -n int\n"
              "    \ta number\n"
              "  -no-accounts\n"
              "    \tleave out the example accounts\n"
              "  -root string\n"
              "    \tfolder to share (default \"files\")\n");
  }
}

}  // namespace
}  // namespace tb
