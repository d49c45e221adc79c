/*
 * Checks how a log record becomes one line of output: AppendJsonLine builds the JSON form and
 * AppendTextLine builds the key=value text form. Each result is compared byte for byte with a line
 * assembled from the same encoders, such as FormatLocal and AppendJsonString. The fixed time kT
 * and the Rec helper give every record the same time and WARN level, so only the message and
 * attributes vary between cases. The last test sends JSON through a console handler to a file and
 * checks the level threshold and that lines from several threads never mix.
 */
#include "log/console.h"
#include "log/encode.h"
#include "platform/time.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

namespace tb::log {
namespace {

using namespace std::chrono_literals;

// Fixed record time with a sub-second part, so every expected line can be built by formatting this
// same value.
const SysTime kT = SysTime(std::chrono::seconds(1772456709) + 123456789ns);

// Builds a WARN record at kT with the message and attributes moved in; the expected lines below
// list attributes in the order passed here.
Record Rec(std::string msg, std::vector<Attr> attrs) {
  Record r;
  r.time = kT;
  r.level = Level::kWarn;
  r.message = std::move(msg);
  r.attrs = std::move(attrs);
  return r;
}

TEST(ConsoleTest, JsonLineKeepsLoggedOrderAndKinds) {
  const SysTime at = SysTime(std::chrono::seconds(1772456709));
  // Uses every attribute kind once, plus a repeated key "user" and a NaN float: both "user"
  // entries stay in place without being merged, and NaN, which a JSON number cannot hold, is
  // written as the string "NaN".
  Record r = Rec("upload", {Str("user", "b<o>b"), Int("bytes", -5), Uint("big", 18446744073709551615ull),
                            Float("ratio", 0.25), Bool("ok", true), Dur("took", 1500ms), Time("at", at),
                            Str("user", "again"), Float("nan", std::nan(""))});
  std::string line;
  AppendJsonLine(&line, r);
  // The duration 1500ms appears as 1500000000, a count of nanoseconds, and the largest uint64 is
  // printed in full digits.
  const std::string want = "{\"time\":\"" + platform::FormatLocal(kT) +
                           "\",\"level\":\"WARN\",\"msg\":\"upload\",\"user\":\"b<o>b\",\"bytes\":-5,"
                           "\"big\":18446744073709551615,\"ratio\":0.25,\"ok\":true,\"took\":1500000000,"
                           "\"at\":\"" +
                           platform::FormatLocal(at) + "\",\"user\":\"again\",\"nan\":\"NaN\"}\n";
  EXPECT_EQ(line, want);
}

// The JSON line is written into a buffer sized in advance: text that grows
// most when escaped, in the message, keys and values, must all fit.
TEST(ConsoleTest, JsonLineOfTextThatGrowsMostWhenEscaped) {
  // Invalid bytes, control bytes, a three-byte sequence and the characters that need a backslash
  // all expand when escaped, so the encoded line nears its largest possible size.
  const std::string worst = std::string(200, '\xff') + std::string(100, '\x1f') + "\xe2\x80\xa9<\"\\";
  auto quoted = [](const std::string& text) {
    std::string out;
    // Uses the encoder itself with html off, so the expectation follows its escape rules without
    // restating them.
    AppendJsonString(&out, text, false);
    return out;
  };
  // The negated smallest normal double and INT64_MIN are among the longest numbers their kinds
  // print, and infinity becomes the string "+Inf".
  Record r = Rec(worst, {Str(worst, worst), Float("inf", std::numeric_limits<double>::infinity()),
                         Float("tiny", -2.2250738585072014e-308), Int("min", INT64_MIN), Uint(worst, 1)});
  // Starting from "kept" checks that the line is appended after existing text.
  std::string line = "kept";
  AppendJsonLine(&line, r);
  EXPECT_EQ(line, "kept{\"time\":\"" + platform::FormatLocal(kT) + "\",\"level\":\"WARN\",\"msg\":" + quoted(worst) + "," +
                      quoted(worst) + ":" + quoted(worst) +
                      ",\"inf\":\"+Inf\",\"tiny\":-2.2250738585072014e-308,\"min\":-9223372036854775808," +
                      quoted(worst) + ":1}\n");
}

TEST(ConsoleTest, TextLineQuotesWhatNeedsIt) {
  struct Case {
    std::string value;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"a\\b", "a\\b"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"a=b", "\"a=b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"tab\there", "\"tab\\there\""},
      {"line\nbreak", "\"line\\nbreak\""},
      {"bad\xFF", "\"bad\\xff\""},
      {"nb\xC2\xA0sp", "\"nb\\u00a0sp\""},
      {"bidi\xE2\x80\xAE", "\"bidi\\u202e\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    std::string line;
    AppendTextLine(&line, Rec("e", {Str("k", c.value)}));
    // Text lines print the time with millisecond precision, while the JSON line uses FormatLocal's
    // default fraction.
    EXPECT_EQ(line, "time=" + platform::FormatLocal(kT, Fraction::kMillis) + " level=WARN msg=e k=" + c.want + "\n");
  }
}

TEST(ConsoleTest, TextLineValuesOfEveryKind) {
  std::string line;
  // 1e21 prints with an exponent and 90s prints as minutes and seconds. A key with a space is
  // quoted just as a value would be.
  AppendTextLine(&line, Rec("login failed", {Int("n", 3), Float("f", 1e21), Bool("b", false), Dur("d", 90s),
                                             Str("odd key", "v")}));
  EXPECT_EQ(line, "time=" + platform::FormatLocal(kT, Fraction::kMillis) +
                      " level=WARN msg=\"login failed\" n=3 f=1e+21 b=false d=1m30s \"odd key\"=v\n");
}

TEST(ConsoleTest, ThresholdAndOneWritePerLine) {
  char path[] = "/tmp/tb-console-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  // Opened with O_APPEND, so each write lands at the current end of the file; a line split over
  // several writes could then have another thread's bytes land inside it.
  const int afd = ::open(path, O_WRONLY | O_APPEND);
  ASSERT_GE(afd, 0);
  auto h = NewConsoleHandler(ConsoleFormat::kJson, afd);
  Logger log(h);
  // DEBUG is below the handler's threshold, so "hidden" must not show up among the lines counted
  // below.
  EXPECT_FALSE(log.Enabled(Level::kDebug));
  log.Debug("hidden");
  // Long lines from several threads: with more than one write per line they
  // would interleave in an append-only file.
  const std::string filler(3000, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) log.Info("tick", {Int("thread", t), Str("filler", filler)});
    });
  }
  for (auto& t : threads) t.join();
  ::close(afd);
  std::ifstream in(path);
  std::string l;
  int lines = 0;
  while (std::getline(in, l)) {
    ++lines;
    ASSERT_TRUE(l.starts_with("{\"time\":\"")) << l.substr(0, 80);
    ASSERT_NE(l.find("\"msg\":\"tick\""), std::string::npos);
    // The whole 3000-byte filler and the closing brace must end each line; bytes from another
    // thread inside a line would break this.
    ASSERT_TRUE(l.ends_with("\"filler\":\"" + filler + "\"}"));
  }
  // Four threads times 300 events each; the Debug call adds nothing.
  EXPECT_EQ(lines, 1200);
  ::unlink(path);
}

}  // namespace
}  // namespace tb::log
