/*
 * Checks the webhook helpers by their results alone. Sign yields "sha256=" and a hex HMAC-SHA256
 * of the body, safeURL and hostOf reduce an address to what may be shown, and cut bounds text by
 * code points. sameHook decides which config fields count as a change, and AppendJson writes one
 * delivery result as a JSON object.
 */
#include "hooks/webhook.h"

#include <gtest/gtest.h>

namespace tb::hooks {
namespace {

TEST(Sign, IsHmacSha256OfTheExactBody) {
  // RFC-style vector: HMAC-SHA256("key", "The quick brown fox jumps over the lazy dog").
  EXPECT_EQ(Sign("key", "The quick brown fox jumps over the lazy dog"),
            "sha256=f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8");
  // A single trailing space changes the signature, so the body is signed byte for byte and not
  // after any JSON normalisation.
  EXPECT_NE(Sign("key", "{\"a\":1}"), Sign("key", "{\"a\":1} "));
}

// Credentials, query and fragment are dropped while scheme, host, port and path stay. A query
// right after the host goes even when it holds a slash. Brackets of an IPv6 host are kept, and
// input that is not an absolute URL gives empty strings for both.
TEST(Address, SafeURLAndHostOf) {
  struct Case {
    const char* in;
    const char* safe;
    const char* host;
  } cases[] = {
      {"https://user:pw@example.com:8443/in/hook?token=s3cret#frag", "https://example.com:8443/in/hook",
       "example.com:8443"},
      {"http://example.com/hook", "http://example.com/hook", "example.com"},
      {"http://example.com", "http://example.com", "example.com"},
      {"http://example.com?k=v", "http://example.com", "example.com"},
      {"http://example.com?k=/v", "http://example.com", "example.com"},
      {"http://example.com/?k=v", "http://example.com/", "example.com"},
      {"http://[::1]:9000/x", "http://[::1]:9000/x", "[::1]:9000"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080/", "127.0.0.1:8080"},
      {"not a url", "", ""},
      {"", "", ""},
      {"http://", "", ""},
      {"/relative/only", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(safeURL(c.in), c.safe);
    EXPECT_EQ(hostOf(c.in), c.host);
  }
}

TEST(Cut, KeepsAtMostOneHundredCodePoints) {
  EXPECT_EQ(cut(""), "");
  EXPECT_EQ(cut(std::string(100, 'a')), std::string(100, 'a'));
  // 150 letters become 99 plus one ellipsis, 100 code points in all.
  EXPECT_EQ(cut(std::string(150, 'a')), std::string(99, 'a') + "\u2026");
  // Code points, not bytes: 100 two-byte letters stay whole.
  std::string wide;
  for (int i = 0; i < 100; ++i) wide += "\u00e9";
  EXPECT_EQ(cut(wide), wide);
  std::string wider = wide + "\u00e9";
  // 101 two-byte letters keep the first 99 (198 bytes) plus the ellipsis; cutting by bytes would
  // split a letter.
  EXPECT_EQ(cut(wider), wide.substr(0, 99 * 2) + "\u2026");
}

TEST(SameHook, ComparesURLSecretDisabledAndEventsInOrder) {
  config::HookConfig base;
  base.URL = "http://h/x";
  base.Secret = "s";
  base.Events = std::vector<std::string>{"upload", "download"};
  auto changed = [&](auto edit) {
    config::HookConfig h = base;
    edit(h);
    return h;
  };
  EXPECT_TRUE(sameHook(base, base));
  // HasSecret is left out of the comparison, while the secret text itself counts.
  EXPECT_TRUE(sameHook(base, changed([](auto& h) { h.HasSecret = true; })));
  EXPECT_FALSE(sameHook(base, changed([](auto& h) { h.URL = "http://h/y"; })));
  EXPECT_FALSE(sameHook(base, changed([](auto& h) { h.Secret = ""; })));
  EXPECT_FALSE(sameHook(base, changed([](auto& h) { h.Disabled = true; })));
  // The same events in another order count as a different hook.
  EXPECT_FALSE(sameHook(base, changed([](auto& h) { h.Events = std::vector<std::string>{"download", "upload"}; })));
  EXPECT_FALSE(sameHook(base, changed([](auto& h) { h.Events = std::vector<std::string>{"upload"}; })));
}

TEST(ResultJson, LeavesOutZeroStatusAndEmptyError) {
  Result r;
  // A whole-second time is written with no fractional part.
  r.Time = Timestamp{SysTime(std::chrono::seconds(1772456709)), 0};
  r.Event = "upload";
  r.Host = "h:1";
  r.Attempts = 3;
  // The quotes must come out escaped in the JSON string.
  r.Error = "timed \"out\"";
  std::string out;
  AppendJson(&out, r);
  EXPECT_EQ(out,
            "{\"time\":\"2026-03-02T13:05:09Z\",\"event\":\"upload\",\"host\":\"h:1\",\"ok\":false,"
            "\"error\":\"timed \\\"out\\\"\",\"attempts\":3}");
  // With the error cleared and a nonzero status, "error" disappears and "status" appears right
  // after "ok".
  r.Error.clear();
  r.OK = true;
  r.Status = 200;
  r.Attempts = 1;
  out.clear();
  AppendJson(&out, r);
  EXPECT_EQ(out,
            "{\"time\":\"2026-03-02T13:05:09Z\",\"event\":\"upload\",\"host\":\"h:1\",\"ok\":true,\"status\":200,"
            "\"attempts\":1}");
}

}  // namespace
}  // namespace tb::hooks
