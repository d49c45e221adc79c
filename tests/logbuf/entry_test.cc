/*
 * Tests Entry, the stored form of a log event, in both directions. ToJson and AppendJson write one
 * JSON object with id, time, level, event and key-sorted attrs, and ParseEntry reads such a line
 * back. Attrs::FromLogged builds the entry's attributes from logged ones, and a repeated key keeps
 * its last value. Parsing must keep number text as written so canonical lines round-trip byte for
 * byte, normalise what it accepts, refuse malformed input with kInvalidArgument and survive
 * damaged lines. The last test covers the typed readers Int and String.
 */
#include "logbuf/entry.h"

#include <gtest/gtest.h>

#include <limits>

#include "log/encode.h"
#include "log/log.h"
#include "platform/time.h"

namespace tb::logbuf {
namespace {

using namespace std::chrono_literals;

TEST(EntryTest, JsonForm) {
  Entry e;
  e.ID = 42;
  // A Timestamp pairs the instant with an offset in seconds east of UTC; the time is printed at
  // that offset with a trimmed fraction, so 120ms gives .12.
  e.Time = Timestamp{SysTime(std::chrono::seconds(1772456709) + 120ms), 7 * 3600};
  e.Level = "INFO";
  e.Event = "upload";
  // Attributes come out sorted by key, the later "user" replaces the earlier one, the duration is
  // written in nanoseconds and strings use the HTML escapes.
  e.Attrs = Attrs::FromLogged({log::Str("user", "a"), log::Str("remote", "[::1]:5000"), log::Int("bytes", 512),
                               log::Str("path", "/<b>&\xFF"), log::Str("proto", "sftp"), log::Str("user", "b"),
                               log::Dur("took", 2s), log::Bool("ok", true), log::Float("ratio", 0.5)});
  EXPECT_EQ(ToJson(e),
            R"({"id":42,"time":"2026-03-02T20:05:09.12+07:00","level":"INFO","event":"upload","attrs":{)"
            R"("bytes":512,"ok":true,"path":"/\u003cb\u003e\u0026\ufffd","proto":"sftp","ratio":0.5,)"
            R"("remote":"[::1]:5000","took":2000000000,"user":"b"}})");

  Entry bare;
  bare.ID = 1;
  bare.Time = Timestamp{SysTime(std::chrono::seconds(1772456709)), 0};
  bare.Level = "WARN";
  bare.Event = "e";
  // With no attributes, the "attrs" key is left out.
  EXPECT_EQ(ToJson(bare), R"({"id":1,"time":"2026-03-02T13:05:09Z","level":"WARN","event":"e"})");
}

// Text that grows most when escaped, in every field: the form is written
// into a buffer sized in advance, which must hold it all.
TEST(EntryTest, JsonFormOfTextThatGrowsMostWhenEscaped) {
  // Level, Event, a key and a value all hold this string, and the ID is the largest uint64, so
  // every part of the line reaches its longest encoded length.
  const std::string worst = std::string(300, '\xff') + std::string(100, '\x01') + "\xe2\x80\xa8<>&\"\\";
  Entry e;
  e.ID = 18446744073709551615ull;
  e.Time = Timestamp{SysTime(std::chrono::seconds(1772456709) + 123456789ns), -(9 * 3600 + 30 * 60)};
  e.Level = worst;
  e.Event = worst;
  // A Number value is written out as its own text, while Float values are formatted.
  e.Attrs = Attrs::FromLogged({log::Str(worst, worst), log::Float("f", -1.5e-300),
                               log::Float("g", -std::numeric_limits<double>::infinity()), log::Int("i", INT64_MIN),
                               log::Time("t", SysTime(std::chrono::seconds(1772456709) + 1ns)),
                               log::Attr{"n", log::Value::Number("-1.5e+300")}});
  auto quoted = [](const std::string& text) {
    std::string out;
    log::AppendJsonString(&out, text, true);
    return out;
  };
  // The offset -9h30m moves the printed clock back from UTC. The string key sorts after the short
  // keys because its first byte is 0xff, and the Time attribute is printed through FormatLocal,
  // not at the entry's offset.
  const std::string want = "{\"id\":18446744073709551615,\"time\":\"2026-03-02T03:35:09.123456789-09:30\",\"level\":" +
                           quoted(worst) + ",\"event\":" + quoted(worst) +
                           ",\"attrs\":{\"f\":-1.5e-300,\"g\":\"-Inf\",\"i\":-9223372036854775808,"
                           "\"n\":-1.5e+300,\"t\":\"" +
                           platform::FormatLocal(SysTime(std::chrono::seconds(1772456709) + 1ns)) + "\"," + quoted(worst) + ":" +
                           quoted(worst) + "}}";
  EXPECT_EQ(ToJson(e), want);
  // AppendJson must produce the same text after existing content.
  std::string appended = "kept";
  AppendJson(&appended, e);
  EXPECT_EQ(appended, "kept" + want);
}

TEST(EntryTest, AttributeKeysInByteOrder) {
  Entry e;
  e.Event = "x";
  e.Attrs = Attrs::FromLogged({log::Str("\xC3\xA9", "1"), log::Str("b", "2"), log::Str("B", "3"), log::Str("_", "4")});
  std::vector<std::string> keys;
  for (const auto& a : e.Attrs) keys.push_back(a.key);
  // Keys compare as unsigned bytes: uppercase sorts before "_", "_" before lowercase, and
  // lowercase before bytes of 0x80 and above.
  EXPECT_EQ(keys, (std::vector<std::string>{"B", "_", "b", "\xC3\xA9"}));
}

TEST(EntryTest, ParseKeepsNumbersAndRoundTrips) {
  // Each line is already in the canonical form, so writing it back must give
  // the same text.
  const std::string lines[] = {
      R"({"id":7,"time":"2026-03-02T13:05:09.5-05:30","level":"INFO","event":"upload","attrs":{"big":184467440737095516160000,"bytes":1.50,"exp":1E+3,"neg":-0,"s":"\u003c\u0026"}})",
      R"({"id":8,"time":"2026-03-02T13:05:09Z","level":"WARN","event":"e","attrs":{"nested":{"a":[1,2.0,null],"b":{"c":true}},"none":null}})",
      R"({"id":18446744073709551615,"time":"2026-03-02T13:05:09.000000001Z","level":"ERROR","event":"e"})",
  };
  // These lines keep unusual number spellings (1.50, 1E+3, -0, a value past uint64) and the
  // escaped "<&", so the round trip holds only if numbers are kept as source text.
  for (const auto& line : lines) {
    SCOPED_TRACE(line);
    auto e = ParseEntry(line);
    ASSERT_TRUE(e.ok()) << e.error().message();
    EXPECT_EQ(ToJson(*e), line);
  }
  auto e = ParseEntry(lines[0]);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->Find("bytes")->kind(), log::Value::Kind::kNumber);
  EXPECT_EQ(e->Find("bytes")->str(), "1.50");
  // The -05:30 offset is held as -19800 seconds.
  EXPECT_EQ(e->Time.offset, -(5 * 3600 + 30 * 60));
}

TEST(EntryTest, ParseNormalisesWhatItAccepts) {
  struct Case {
    std::string in, want;
  };
  // The key "ID" is read as id, and unknown keys are skipped whatever their value. Escaped "/" and
  // surrogate pairs are decoded, and duplicate keys keep the last value at both levels, with
  // nested objects re-sorted. A missing or null level becomes "" and a missing id becomes 0, empty
  // attrs are dropped, and an invalid byte becomes the three-byte replacement sequence.
  const Case cases[] = {
      // whitespace, unknown keys, key case, escapes, surrogates, object key order
      {" { \"ID\" : 3 , \"extra\" : [ {\"x\":1} ], \"time\":\"2026-03-02T13:05:09Z\", \"event\":\"a\\/b\\u00e9\\ud83d\\ude00\","
       "\"attrs\":{\"z\":{\"b\":1,\"a\":2,\"b\":3},\"a\":\"\\ud800x\",\"a\":\"last\"} } ",
       "{\"id\":3,\"time\":\"2026-03-02T13:05:09Z\",\"level\":\"\",\"event\":\"a/b\xC3\xA9\xF0\x9F\x98\x80\","
       "\"attrs\":{\"a\":\"last\",\"z\":{\"a\":2,\"b\":3}}}"},
      {"{\"time\":\"2026-03-02T13:05:09Z\",\"event\":\"e\",\"level\":null,\"attrs\":{}}",
       "{\"id\":0,\"time\":\"2026-03-02T13:05:09Z\",\"level\":\"\",\"event\":\"e\"}"},
      {"{\"time\":\"2026-03-02T13:05:09Z\",\"event\":\"\xFFx\"}",
       "{\"id\":0,\"time\":\"2026-03-02T13:05:09Z\",\"level\":\"\",\"event\":\"\xEF\xBF\xBDx\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto e = ParseEntry(c.in);
    ASSERT_TRUE(e.ok()) << e.error().message();
    EXPECT_EQ(ToJson(*e), c.want);
  }
}

// Each line must fail with kInvalidArgument: a wrong top-level type, truncation, trailing text, an
// id that is not a plain integer within uint64, a bad time, non-object attrs, number syntax
// errors, raw control characters and bad escapes in strings, a trailing comma, or deep nesting.
TEST(EntryTest, ParseRefusesMalformedLines) {
  const std::string bad[] = {
      "",
      "[]",
      "{",
      "{\"id\":1",
      "{\"id\":1}x",
      "{\"id\":-1}",
      "{\"id\":1.0}",
      "{\"id\":1e2}",
      "{\"id\":18446744073709551616}",
      "{\"id\":\"1\"}",
      "{\"time\":\"yesterday\"}",
      "{\"time\":5}",
      "{\"event\":5}",
      "{\"attrs\":[1]}",
      "{\"attrs\":{\"a\":01}}",
      "{\"attrs\":{\"a\":1.}}",
      "{\"attrs\":{\"a\":tru}}",
      "{\"event\":\"a\nb\"}",
      "{\"event\":\"\\x\"}",
      "{\"event\":\"\\u12\"}",
      "{\"a\":1,}",
      std::string(200, '[') + std::string(200, ']'),
      "{\"attrs\":{\"a\":" + std::string(100, '[') + std::string(100, ']') + "}}",
  };
  for (const auto& line : bad) {
    SCOPED_TRACE(line.substr(0, 60));
    auto e = ParseEntry(line);
    ASSERT_FALSE(e.ok());
    EXPECT_TRUE(e.error().Is(ErrorKind::kInvalidArgument));
  }
}

// Damaged copies of a line (each byte replaced, the line cut anywhere) are
// refused or read; whatever is read writes out in a form that reads back the
// same.
TEST(EntryTest, DamagedLinesNeverBreakTheReader) {
  const std::string line =
      R"({"id":12,"time":"2026-03-02T13:05:09.5+01:00","level":"INFO","event":"upload","attrs":{"a":[1,{"b":null}],"bytes":-1.5e3,"s":"x\u00e9\"y"}})";
  std::vector<std::string> variants;
  // Every prefix, from empty to the whole line.
  for (size_t i = 0; i <= line.size(); ++i) variants.push_back(line.substr(0, i));
  for (size_t i = 0; i < line.size(); ++i) {
    // Each byte in turn is replaced by each of these: structural characters, a NUL, an invalid
    // byte and number characters.
    for (char c : {'"', '\\', '{', '}', '[', ']', ',', ':', '\0', '\xff', '9', '-', 'e', ' '}) {
      std::string v = line;
      v[i] = c;
      variants.push_back(v);
    }
  }
  for (const auto& v : variants) {
    auto e = ParseEntry(v);
    // Refusing a line is allowed, but whatever is read must write out to a line that parses and
    // writes out identically.
    if (!e.ok()) continue;
    const std::string out = ToJson(*e);
    auto again = ParseEntry(out);
    ASSERT_TRUE(again.ok()) << v << "\n" << out;
    EXPECT_EQ(ToJson(*again), out) << v;
  }
}

TEST(EntryTest, ReadingAttributes) {
  Entry e;
  e.Attrs = Attrs::FromLogged({log::Str("s", "text"), log::Int("i", -4), log::Uint("u", 7), log::Float("f", 3.99),
                               log::Bool("b", true), log::Attr{"num", log::Value::Number("2048")},
                               log::Attr{"frac", log::Value::Number("-2.9")},
                               log::Attr{"huge", log::Value::Number("1e300")},
                               log::Attr{"big", log::Value::Number("99999999999999999999")},
                               log::Attr{"u64", log::Value::Uint(18446744073709551615ull)}});
  struct Case {
    std::string key;
    int64_t want_int;
    std::string want_text;
  };
  // Int truncates floats and fractional numbers toward zero (3.99 gives 3, -2.9 gives -2). It
  // gives 0 for strings, booleans, missing keys and values outside int64, including the largest
  // uint64. String returns text only for string values.
  const Case cases[] = {
      {"s", 0, "text"}, {"i", -4, ""},  {"u", 7, ""},     {"f", 3, ""},   {"b", 0, ""},
      {"num", 2048, ""}, {"frac", -2, ""}, {"huge", 0, ""}, {"big", 0, ""}, {"u64", 0, ""}, {"missing", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(e.Int(c.key), c.want_int);
    EXPECT_EQ(e.String(c.key), c.want_text);
  }
}

}  // namespace
}  // namespace tb::logbuf
