// Tests of the administration page's pure pieces: the bearer form, query
// and cookie parsing, JSON bodies in and out, and the CSV export's cells.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "admin/csv.h"
#include "admin/handler.h"
#include "admin/jsonio.h"
#include "admin/message.h"

namespace tb::admin {
namespace {

// Shows how the header is read: the scheme is matched without regard to case, spaces after it and
// at the end are trimmed, and "Bearer " with nothing after it is accepted with an empty token.
// "Bearer" alone and "Bearerabc" are refused, so the scheme must be followed by whitespace.
TEST(BearerToken, Forms) {
  struct {
    std::string header;
    bool ok;
    std::string token;
  } cases[] = {
      {"Bearer abc", true, "abc"},
      {"bearer abc", true, "abc"},
      {"BEARER   abc  ", true, "abc"},
      {"Bearer ", true, ""},
      {"Bearer", false, ""},
      {"Basic dXNlcjpwYXNz", false, ""},
      {"Bearerabc", false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    std::string token;
    EXPECT_EQ(bearerToken(c.header, &token), c.ok);
    // The token is compared only for accepted forms; the refused cases assert nothing about what
    // is left in it.
    if (c.ok) {
      EXPECT_EQ(token, c.token);
    }
  }
}

// Routes are keyed as "METHOD pattern" with braces for path parameters. The method must match
// exactly, so HEAD on a listed GET path is not a token route.
TEST(TokenRoutes, OnlyTheListedPatterns) {
  EXPECT_TRUE(isTokenRoute("GET /api/status"));
  EXPECT_TRUE(isTokenRoute("POST /api/sessions/{id}/disconnect"));
  EXPECT_FALSE(isTokenRoute("GET /api/tokens"));
  EXPECT_FALSE(isTokenRoute("POST /api/logout"));
  EXPECT_FALSE(isTokenRoute("HEAD /api/status"));
}

// The first pair with the name wins ("after=1&after=2" gives "1"). Names and values are
// percent-decoded before matching, so "a%66ter" matches. A pair whose value fails to decode is
// skipped, so "%zz" then "3" gives "3". The found flag is what tells an empty value from an absent
// one.
TEST(Query, ValuesAndEscapes) {
  bool found = false;
  EXPECT_EQ(QueryValue("after=12&x=1", "after", &found), "12");
  EXPECT_TRUE(found);
  EXPECT_EQ(QueryValue("after=1&after=2", "after", &found), "1");
  EXPECT_EQ(QueryValue("a%66ter=%31%32", "after", &found), "12");
  EXPECT_EQ(QueryValue("after=", "after", &found), "");
  EXPECT_TRUE(found);
  EXPECT_EQ(QueryValue("after=%zz&after=3", "after", &found), "3");
  EXPECT_EQ(QueryValue("", "after", &found), "");
  EXPECT_FALSE(found);
  std::string out;
  // Escapes cut short by the end of the input are refused. A decoded zero byte is kept, which is
  // why the expected text is built with an explicit length of 4.
  EXPECT_FALSE(PercentDecode("%", &out));
  EXPECT_FALSE(PercentDecode("%4", &out));
  EXPECT_TRUE(PercentDecode("a%2Fb%00", &out));
  EXPECT_EQ(out, std::string("a/b\0", 4));
}

// Pairs are searched across all Cookie headers in order, so "abc" in the first header wins over
// "def" in the second.
TEST(Cookie, FirstOfItsName) {
  Request req;
  req.headers = {{"cookie", "other=1; tarnbay_session=abc"}, {"cookie", "tarnbay_session=def"}};
  bool found = false;
  EXPECT_EQ(CookieValue(req, "tarnbay_session", &found), "abc");
  EXPECT_TRUE(found);
  CookieValue(req, "missing", &found);
  EXPECT_FALSE(found);
}

// An empty result means the body was read. Field names match without regard to case, null and a
// missing field are accepted, and bytes after the object are ignored. The tooLarge flag changes
// the reason only when the object itself is incomplete: then it reports "too large" instead of a
// parse error.
TEST(ReadJSON, Reasons) {
  struct {
    std::string body;
    bool tooLarge;
    std::string reason;  // empty: read
  } cases[] = {
      {R"({"password":"x"})", false, ""},
      {R"({"PASSWORD":"x"})", false, ""},
      {R"({"password":null})", false, ""},
      {R"({})", false, ""},
      {R"({"password":"x"} trailing garbage)", false, ""},
      {R"({"password":"x"} trailing)", true, ""},
      {R"({"password":"x","extra":1})", false, "json: unknown field \"extra\""},
      {R"({"password":1})", false, "json: password must be text, not number"},
      {R"({"password":{"a":1}})", false, "json: password must be text, not object"},
      {R"(["x"])", false, "json: cannot read a array as the request object"},
      {"", false, "EOF"},
      {"  \n", false, "EOF"},
      {R"({"password":"x)", true, "http: request body too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    std::string password;
    EXPECT_EQ(decodeFields(c.body, c.tooLarge, {{"password", &password}}), c.reason);
  }
  std::string password;
  // The same truncated object without the flag gives a parse error, and 100000 opening brackets
  // give some non-empty reason.
  EXPECT_THAT(decodeFields(R"({"password":)", false, {{"password", &password}}), ::testing::HasSubstr("parse error"));
  std::string deep(100000, '[');
  EXPECT_FALSE(decodeFields(deep, false, {{"password", &password}}).empty());
}

TEST(WriteJSON, EscapesMarkupAndEndsWithNewline) {
  Answer a;
  writeError(&a, 404, "<b>&</b>");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.Get("content-type"), "application/json");
  EXPECT_EQ(a.body, "{\"error\":\"\\u003cb\\u003e\\u0026\\u003c/b\\u003e\"}\n");
}

// inertCell puts an apostrophe before a leading =, -, +, @, tab or carriage return. appendField
// then quotes a cell holding a comma, quote, newline, carriage return or leading space, and
// doubles any inner quotes, so "\rx" gets both treatments.
TEST(CSV, InertCellsAndQuoting) {
  struct {
    std::string field;
    std::string want;
  } cases[] = {
      {"=1+2", "'=1+2"},
      {"-5", "'-5"},
      {"+1", "'+1"},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"\tx", "'\tx"},
      {"\rx", "\"'\rx\""},
      {"", ""},
      {"plain", "plain"},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {" lead", "\" lead\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    std::string out;
    appendField(&out, inertCell(c.field));
    EXPECT_EQ(out, c.want);
  }
}

// A fixed record 250 ms past a whole second, with a +7 hour offset (7 * 3600 seconds). The
// expected rows show the time in seconds with that offset and without the milliseconds.
logbuf::Entry entry(std::vector<log::Attr> attrs) {
  logbuf::Entry e;
  e.ID = 7;
  e.Time = Timestamp{SysTime{std::chrono::seconds(1765725150) + std::chrono::milliseconds(250)}, 7 * 3600};
  e.Level = "INFO";
  e.Event = "upload";
  e.Attrs = logbuf::Attrs::FromLogged(std::move(attrs));
  return e;
}

// The named attributes fill fixed columns in header order. The integer -5 is made inert as "'-5",
// and an empty error gives an empty cell. Any other attributes go into the last column as one JSON
// object, which is quoted because it holds quotes and commas.
TEST(CSV, Records) {
  EXPECT_EQ(csvHeader(), "time,level,event,proto,user,remote,path,target,bytes,error,other\n");
  struct {
    const char* name;
    logbuf::Entry e;
    std::string want;
  } cases[] = {
      {"seven columns, no other",
       entry({log::Str("proto", "sftp"), log::Str("user", "ann"), log::Str("remote", "192.0.2.1:5000"),
              log::Str("path", "/a,b.txt"), log::Str("target", "/=1+2"), log::Int("bytes", -5),
              log::Str("error", "")}),
       "2025-12-14T22:12:30+07:00,INFO,upload,sftp,ann,192.0.2.1:5000,\"/a,b.txt\",/=1+2,'-5,,\n"},
      {"further attribute in other",
       entry({log::Str("user", "=cmd"), log::Int("minutes", 10), log::Bool("ok", true)}),
       "2025-12-14T22:12:30+07:00,INFO,upload,,'=cmd,,,,,,\"{\"\"minutes\"\":10,\"\"ok\"\":true}\"\n"},
      {"no attributes", entry({}), "2025-12-14T22:12:30+07:00,INFO,upload,,,,,,,,\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    appendRecord(&out, c.e);
    EXPECT_EQ(out, c.want);
  }
}

// The name carries the date as 8 digits and the time as 6.
TEST(CSV, FileName) {
  std::string name = logFileName(Now());
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(tarnbay-log-\d{8}-\d{6}\.csv)"))) << name;
}

}  // namespace
}  // namespace tb::admin
