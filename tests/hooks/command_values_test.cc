/*
 * Turns a logged upload event into the named text values that commands receive. Upload builds the
 * log entry, eventValues turns it into a list of named texts, and the other tests feed that list
 * to argument expansion, the environment list and environment merging. Separately, the tests check
 * the command time limit and the bounded output capture.
 */
#include "hooks/command_values.h"

#include <gtest/gtest.h>

namespace tb::hooks {
namespace {

// The ID, time and event are fixed and only the attributes vary per test. 1772456709 s is 13:05:09
// UTC, so the expected time keeps UTC, ignores the 7 * 3600 s offset and drops the 250 ms.
logbuf::Entry Upload(std::vector<log::Attr> attrs) {
  logbuf::Entry e;
  e.ID = 917;
  e.Time = Timestamp{SysTime(std::chrono::seconds(1772456709) + std::chrono::milliseconds(250)), 7 * 3600};
  e.Level = "INFO";
  e.Event = "upload";
  e.Attrs = logbuf::Attrs::FromLogged(std::move(attrs));
  return e;
}

std::string ValueOf(const EventValues& v, std::string_view name) {
  for (const EventValue& x : v) {
    if (x.name == name) return x.text;
  }
  return "<none>";
}

TEST(EventValues, TakesTheTwelveValuesInPlainText) {
  const EventValues v = eventValues(Upload({log::Str("proto", "sftp"), log::Str("remote", "192.0.2.7:5000"),
                                            log::Str("user", "anna"), log::Str("path", "/in/a.txt"),
                                            log::Int("bytes", 1234), log::Bool("resumed", true),
                                            log::Str("reason", std::string("a\0b", 3))}));
  EXPECT_EQ(ValueOf(v, "event"), "upload");
  EXPECT_EQ(ValueOf(v, "user"), "anna");
  // ip is the remote address with its port removed.
  EXPECT_EQ(ValueOf(v, "ip"), "192.0.2.7");
  EXPECT_EQ(ValueOf(v, "remote"), "192.0.2.7:5000");
  EXPECT_EQ(ValueOf(v, "path"), "/in/a.txt");
  // target is one of the twelve names, so it is present as an empty text even though the entry
  // never logs it.
  EXPECT_EQ(ValueOf(v, "target"), "");
  EXPECT_EQ(ValueOf(v, "protocol"), "sftp");
  // size is taken from the "bytes" attribute.
  EXPECT_EQ(ValueOf(v, "size"), "1234");
  EXPECT_EQ(ValueOf(v, "reason"), "ab");  // NUL removed
  EXPECT_EQ(ValueOf(v, "error"), "");
  EXPECT_EQ(ValueOf(v, "time"), "2026-03-02T13:05:09Z");
  EXPECT_EQ(ValueOf(v, "id"), "917");

  // The environment list follows the value order checked above: event at 0, user at 1, target at 5
  // and id at 11, each prefixed with TARNBAY_ and upper-cased.
  const std::vector<std::string> env = envOf(v);
  ASSERT_EQ(env.size(), 12u);
  EXPECT_EQ(env[0], "TARNBAY_EVENT=upload");
  EXPECT_EQ(env[1], "TARNBAY_USER=anna");
  EXPECT_EQ(env[5], "TARNBAY_TARGET=");
  EXPECT_EQ(env[6], "TARNBAY_PROTOCOL=sftp");
  EXPECT_EQ(env[11], "TARNBAY_ID=917");
}

// Brackets are removed only when a port follows them, so "[::1]" stays as it is, and an empty
// remote gives an empty ip.
TEST(EventValues, IpIsTheHostOfAnAddressWithPort) {
  struct Case {
    const char* remote;
    const char* ip;
  } cases[] = {
      {"192.0.2.7:5000", "192.0.2.7"}, {"[2001:db8::1]:22", "2001:db8::1"}, {"192.0.2.7", "192.0.2.7"},
      {"2001:db8::1", "2001:db8::1"},   {"", ""},                            {"[::1]", "[::1]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.remote);
    EXPECT_EQ(ValueOf(eventValues(Upload({log::Str("remote", c.remote)})), "ip"), c.ip);
  }
}

TEST(ExpandArgs, ReplacesOnlyWholeArgumentPlaceholders) {
  const EventValues v = eventValues(Upload({log::Str("user", "anna"), log::Str("path", "/in/a.txt")}));
  // Only an argument that is exactly {name} for a known lower-case name is replaced.
  // "--file={path}", "{PATH}", "{nothing}" and "x{id}" pass through unchanged, while "{target}"
  // becomes empty.
  EXPECT_EQ(expandArgs({"{path}", "{user}", "--file={path}", "{}", "{nothing}", "{PATH}", "{target}", "{", "x{id}"},
                       v),
            (std::vector<std::string>{"/in/a.txt", "anna", "--file={path}", "{}", "{nothing}", "{PATH}", "", "{",
                                      "x{id}"}));
  // A value with blanks, quotes and shell syntax stays one argument.
  const EventValues hostile = eventValues(Upload({log::Str("path", "/a b/\"q\" $(rm -rf ~);\n`x`")}));
  EXPECT_EQ(expandArgs({"{path}"}, hostile), (std::vector<std::string>{"/a b/\"q\" $(rm -rf ~);\n`x`"}));
}

// A client-supplied value that starts with '-' and lands in a whole argument is refused, unless
// the configuration put "--" earlier. A "--" coming from the client does not count, and size,
// reason and event may start with '-'.
TEST(SafeArgs, ClientValuesNeverBecomeOptions) {
  const std::string refused = "REFUSED";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<log::Attr> attrs;
    std::vector<std::string> want;  // {refused, the argument named} for a refusal
  } cases[] = {
      {"plain user", {"{user}"}, {log::Str("user", "anna")}, {"anna"}},
      {"empty user", {"{user}"}, {}, {""}},
      {"user as option", {"--notify", "{user}"}, {log::Str("user", "--exec=/bin/sh")}, {refused, "argument 2 ({user})"}},
      {"lone dash", {"{user}"}, {log::Str("user", "-")}, {refused, "argument 1 ({user})"}},
      {"path", {"{path}"}, {log::Str("path", "-o/etc/passwd")}, {refused, "argument 1 ({path})"}},
      {"target", {"{path}", "{target}"}, {log::Str("path", "/a"), log::Str("target", "-rf")},
       {refused, "argument 2 ({target})"}},
      {"remote", {"{remote}"}, {log::Str("remote", "-x:1")}, {refused, "argument 1 ({remote})"}},
      {"ip", {"{ip}"}, {log::Str("remote", "-x:1")}, {refused, "argument 1 ({ip})"}},
      {"error", {"{error}"}, {log::Str("error", "-v")}, {refused, "argument 1 ({error})"}},
      {"after --", {"--mail", "--", "{user}", "{path}"}, {log::Str("user", "-x"), log::Str("path", "-y")},
       {"--mail", "--", "-x", "-y"}},
      {"before --", {"{user}", "--", "{path}"}, {log::Str("user", "-x")}, {refused, "argument 1 ({user})"}},
      {"-- from the client", {"{user}", "{path}"}, {log::Str("user", "--"), log::Str("path", "-y")},
       {refused, "argument 1 ({user})"}},
      {"inside other text", {"--user={user}", "-{user}"}, {log::Str("user", "-x")}, {"--user={user}", "-{user}"}},
      {"server values", {"{size}", "{reason}", "{event}"}, {log::Int("bytes", -5), log::Str("reason", "-r")},
       {"-5", "-r", "upload"}},
      {"not a value", {"{-x}", "{}", "-v"}, {}, {"{-x}", "{}", "-v"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<std::vector<std::string>> got = safeArgs(c.args, eventValues(Upload(c.attrs)));
    // A want list that begins with the marker expects a refusal of kind kInvalidArgument, and
    // want[1] names the argument by its 1-based position.
    if (!c.want.empty() && c.want[0] == refused) {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(got.error().Is(ErrorKind::kInvalidArgument));
      EXPECT_NE(got.error().message().find(c.want[1]), std::string::npos) << got.error().message();
    } else {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(MergeEnv, LaterNameWins) {
  // A name found in both lists keeps its place from the first list but takes the second list's
  // value, and new names are appended in order.
  EXPECT_EQ(mergeEnv({"PATH=/bin", "TARNBAY_USER=forged", "HOME=/root"}, {"TARNBAY_USER=anna", "TARNBAY_ID=1"}),
            (std::vector<std::string>{"PATH=/bin", "TARNBAY_USER=anna", "HOME=/root", "TARNBAY_ID=1"}));
}

TEST(TimeLimit, DefaultsToThirtyAndCapsAtThreeHundredSeconds) {
  struct Case {
    int64_t seconds;
    int64_t want;
    const char* text;
  } cases[] = {{0, 30, "30s"}, {-5, 30, "30s"}, {5, 5, "5s"}, {90, 90, "1m30s"}, {300, 300, "5m0s"}, {301, 300, "5m0s"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    config::CommandConfig cfg;
    cfg.TimeoutSeconds = c.seconds;
    EXPECT_EQ(timeLimit(cfg).count(), c.want);
    EXPECT_EQ(durationText(timeLimit(cfg)), c.text);
  }
}

TEST(Capture, KeepsTheFirstBytesAndCleansTheText) {
  // With room for 4096 bytes, the 3000 'a' bytes fit and only 1096 of the following 3000 'b' bytes
  // are kept. Write still reports the full length each time.
  capture c(4096);
  EXPECT_EQ(c.Write(std::string(3000, 'a')), 3000u);
  EXPECT_EQ(c.Write(std::string(3000, 'b')), 3000u);  // never short
  EXPECT_EQ(c.text(10000), std::string(3000, 'a') + std::string(1096, 'b'));
  EXPECT_EQ(c.text(1024), std::string(1024, 'a'));

  capture d(4096);
  (void)d.Write("  \n ok \xff\xfe done\t\n");
  // Surrounding whitespace is trimmed and the invalid run \xff\xfe becomes a single '?'.
  EXPECT_EQ(d.text(1024), "ok ? done");
  capture e(4096);
  (void)e.Write("\xc3\xa9\xc3\xa9");
  // text(3) keeps one two-byte character and marks the half of the second with '?'.
  EXPECT_EQ(e.text(3), "\xc3\xa9?");  // a sequence cut in half
}

}  // namespace
}  // namespace tb::hooks
