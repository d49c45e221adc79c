/*
 * Tests the webhook Dispatcher against local Receiver servers. Each test configures hooks that
 * point at a Receiver and hands entries to Deliver. It then waits on the Receiver's request count
 * or on Dispatcher::Results, calls Close, and checks what arrived and what went to the captured
 * log. Make builds a fixed entry, Hook builds a hook config, and Fast shortens the retry waits.
 * Fixture ties a Dispatcher to a CaptureHandler so that hook_failed and hook_dropped records can
 * be counted and read.
 */
#include "hooks/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "hooks/receiver.h"

namespace tb::hooks {
namespace {

using std::chrono::milliseconds;
using testing::Receiver;
using testing::Reply;
using testing::Request;

// Every entry gets the same time and two string attributes. The path value holds a space and
// double quotes, so the JSON body must escape them. id defaults to 1, so tests that need distinct
// entries pass their own.
logbuf::Entry Make(std::string event, uint64_t id = 1) {
  logbuf::Entry e;
  e.ID = id;
  e.Time = Timestamp{SysTime(std::chrono::seconds(1772456709)), 3600};
  e.Level = "INFO";
  e.Event = std::move(event);
  e.Attrs = logbuf::Attrs::FromLogged({log::Str("user", "anna"), log::Str("path", "/in/a \"b\".txt")});
  return e;
}

// An empty events list leaves Events at its default, which the filter test treats as matching
// every event. A non-empty list is copied as given, spaces included, so any trimming is left to
// the dispatcher.
config::HookConfig Hook(std::string url, std::vector<std::string> events = {}, std::string secret = "") {
  config::HookConfig h;
  h.URL = std::move(url);
  if (!events.empty()) h.Events = events;
  h.Secret = std::move(secret);
  return h;
}

// Backoff waits of 20 and 40 ms replace the defaults, so a hook that fails three times is settled
// well inside a second. The 2 s request timeout still leaves room for loopback answers.
DispatcherOptions Fast() {
  DispatcherOptions o;
  o.backoff = {milliseconds(20), milliseconds(40)};
  o.request_timeout = milliseconds(2000);
  return o;
}

// The user agent given here is the value PostsTheEntryJsonSignedWithTheSecret expects in the
// user-agent header.
struct Fixture {
  explicit Fixture(DispatcherOptions o = Fast())
      : capture(std::make_shared<log::CaptureHandler>()), d(Dispatcher::New("tarnbay/1.0.0", log::Logger(capture), o)) {
    // The receivers are on loopback; a proxy set for the machine must not
    // stand in between.
#ifdef _WIN32
    _putenv_s("no_proxy", "127.0.0.1");
#else
    setenv("no_proxy", "127.0.0.1", 1);
#endif
  }
  // Waits until at least n outcomes are kept.
  std::vector<Result> WaitResults(size_t n, milliseconds limit = milliseconds(15000)) {
    // Polls every 5 ms. Once the limit passes it returns whatever is kept, so callers check the
    // size themselves instead of relying on a success flag.
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      std::vector<Result> r = d->Results();
      if (r.size() >= n || std::chrono::steady_clock::now() > until) return r;
      std::this_thread::sleep_for(milliseconds(5));
    }
  }
  std::shared_ptr<log::CaptureHandler> capture;
  std::shared_ptr<Dispatcher> d;
};

// The two sentinel strings let a failing EXPECT_EQ show whether the record or the attribute was
// missing, instead of dereferencing null.
std::string AttrOf(const log::Record* r, const char* key) {
  if (r == nullptr) return "<no record>";
  const log::Value* v = log::FindAttr(*r, key);
  return v == nullptr ? "<absent>" : log::ValueText(*v);
}

// The unfiltered hook receives three of the five entries, because hook_failed and hook_dropped
// never go out even without a filter. The filtered hook lists "  download " with spaces and still
// gets download, so names are compared trimmed.
TEST(Dispatcher, FiltersByTrimmedEventNamesAndNeverDeliversHookEvents) {
  Receiver all, some;
  Fixture f;
  f.d->Configure({Hook(all.URL()), Hook(some.URL(), {"upload", "  download "})});
  for (const char* ev : {"upload", "login", "hook_failed", "hook_dropped", "download"}) f.d->Deliver(Make(ev));
  ASSERT_TRUE(all.WaitFor(3));
  ASSERT_TRUE(some.WaitFor(2));
  f.d->Close(milliseconds(3000));
  std::vector<std::string> gotAll, gotSome;
  for (const Request& r : all.Requests()) gotAll.push_back(r.Header("x-tarnbay-event"));
  for (const Request& r : some.Requests()) gotSome.push_back(r.Header("x-tarnbay-event"));
  // The expected vectors also pin the order: requests arrive in the order of Deliver.
  EXPECT_EQ(gotAll, (std::vector<std::string>{"upload", "login", "download"}));
  EXPECT_EQ(gotSome, (std::vector<std::string>{"upload", "download"}));
}

TEST(Dispatcher, PostsTheEntryJsonSignedWithTheSecret) {
  Receiver signedRx, plainRx;
  Fixture f;
  // The signed hook's URL carries a query to check that the target is sent unchanged. The second
  // hook has no secret and serves as the unsigned baseline.
  f.d->Configure({Hook(signedRx.URL("/in?k=v"), {}, "s3cret"), Hook(plainRx.URL())});
  const logbuf::Entry e = Make("upload", 42);
  f.d->Deliver(e);
  ASSERT_TRUE(signedRx.WaitFor(1));
  ASSERT_TRUE(plainRx.WaitFor(1));
  f.d->Close(milliseconds(3000));

  const Request r = signedRx.Requests()[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/in?k=v");
  EXPECT_EQ(r.body, logbuf::ToJson(e));
  EXPECT_EQ(r.Header("content-type"), "application/json");
  EXPECT_EQ(r.Header("user-agent"), "tarnbay/1.0.0");
  EXPECT_EQ(r.Header("x-tarnbay-event"), "upload");
  // Sign is recomputed over the exact received body with the same secret. Any change made to the
  // body after signing would break the match.
  EXPECT_EQ(r.Header("x-tarnbay-signature"), Sign("s3cret", r.body));
  // Pins the header at 71 characters, 7 + 64.
  EXPECT_EQ(r.Header("x-tarnbay-signature").size(), 7u + 64u);
  // The secret may appear only in the signature header, never inside the posted JSON.
  EXPECT_EQ(r.body.find("s3cret"), std::string::npos);

  const Request p = plainRx.Requests()[0];
  EXPECT_FALSE(p.Has("x-tarnbay-signature"));
  // Both hooks get byte-identical bodies, so signing leaves the payload as it is.
  EXPECT_EQ(p.body, r.body);
}

TEST(Dispatcher, EventNameCannotForgeHeaders) {
  Receiver rx;
  Fixture f;
  f.d->Configure({Hook(rx.URL())});
  // Copied raw, the CR LF in this name would end the event header line and begin a second, forged
  // signature header.
  f.d->Deliver(Make("evil\r\nX-Tarnbay-Signature: forged"));
  ASSERT_TRUE(rx.WaitFor(1));
  f.d->Close(milliseconds(3000));
  const Request r = rx.Requests()[0];
  EXPECT_FALSE(r.Has("x-tarnbay-signature"));
  // Each of the two control bytes becomes '?', so the whole name stays one header value.
  EXPECT_EQ(r.Header("x-tarnbay-event"), "evil??X-Tarnbay-Signature: forged");
}

TEST(Dispatcher, RetriesNoAnswer5xxAnd429Only) {
  struct Case {
    const char* name;
    std::vector<int> statuses;  // answers in order; the last repeats
    bool ok;
    int status;
    int attempts;
  } cases[] = {
      {"503 twice then 200", {503, 503, 200}, true, 200, 3},
      {"429 then 200", {429, 200}, true, 200, 2},
      {"500 three times", {500}, false, 500, 3},
      {"404 at once", {404}, false, 404, 1},
      {"302 not followed", {302}, false, 302, 1},
      {"204", {204}, true, 204, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Receiver rx([&](size_t i, const Request&) {
      Reply r;
      // An index past the end reuses the last status, so {500} answers every attempt with 500.
      // With {503, 503, 200}, requests 0 and 1 get 503 and request 2 gets 200.
      r.status = c.statuses[std::min(i, c.statuses.size() - 1)];
      // The Location lets a client that followed redirects reach /elsewhere. The check that every
      // target is /h catches that.
      if (r.status == 302) r.location = "/elsewhere";
      return r;
    });
    Fixture f;
    f.d->Configure({Hook(rx.URL("/h"))});
    f.d->Deliver(Make("upload"));
    // Waiting for one result is enough: the expected Attempts show that a single result covers
    // every attempt of a delivery.
    std::vector<Result> got = f.WaitResults(1);
    f.d->Close(milliseconds(3000));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].OK, c.ok);
    EXPECT_EQ(got[0].Status, c.status);
    EXPECT_EQ(got[0].Attempts, c.attempts);
    EXPECT_EQ(got[0].Error, "");
    EXPECT_EQ(got[0].Event, "upload");
    // Host is the address and port only, with no scheme or path.
    EXPECT_EQ(got[0].Host, "127.0.0.1:" + std::to_string(rx.port()));
    EXPECT_EQ(rx.Count(), static_cast<size_t>(c.attempts));
    for (const Request& r : rx.Requests()) EXPECT_EQ(r.target, "/h");
    // A failed delivery logs exactly one hook_failed, with the final status; a success logs none.
    EXPECT_EQ(f.capture->Count("hook_failed"), c.ok ? 0u : 1u);
    if (!c.ok) {
      EXPECT_EQ(AttrOf(f.capture->Find("hook_failed"), "status"), std::to_string(c.status));
    }
  }
}

TEST(Dispatcher, NoAnswerIsRetriedAndRecordedWithCutError) {
  // No Release is ever called, so every attempt ends only by the 200 ms request timeout.
  Receiver rx([](size_t, const Request&) { return Reply{.hang = true}; });
  DispatcherOptions o = Fast();
  o.request_timeout = milliseconds(200);
  Fixture f(o);
  // User info and a query are put in the URL so the test can check that the logged url carries
  // neither.
  f.d->Configure({Hook("http://user:pw@127.0.0.1:" + std::to_string(rx.port()) + "/h?token=x")});
  f.d->Deliver(Make("upload"));
  std::vector<Result> got = f.WaitResults(1);
  // Zero grace: the receiver holds every request and nothing more is expected.
  f.d->Close(milliseconds(0));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].OK);
  // Status 0 marks a delivery that got no answer at all.
  EXPECT_EQ(got[0].Status, 0);
  EXPECT_EQ(got[0].Attempts, 3);
  EXPECT_FALSE(got[0].Error.empty());
  // Applying cut again changes nothing, so the stored error is already within cut's limit.
  EXPECT_EQ(cut(got[0].Error), got[0].Error);
  std::string json;
  AppendJson(&json, got[0]);
  // With no answer, the JSON form of the result leaves the status key out instead of writing 0.
  EXPECT_EQ(json.find("\"status\""), std::string::npos) << json;
  const log::Record* ev = f.capture->Find("hook_failed");
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ev->level, log::Level::kWarn);
  // The logged url drops both "user:pw@" and "?token=x".
  EXPECT_EQ(AttrOf(ev, "url"), "http://127.0.0.1:" + std::to_string(rx.port()) + "/h");
  EXPECT_NE(AttrOf(ev, "error"), "<absent>");
  EXPECT_EQ(AttrOf(ev, "status"), "<absent>");
}

// Three failing deliveries in quick succession log hook_failed once, yet all three are still kept
// as results.
TEST(Dispatcher, FailuresAreReportedAtMostOnceAMinute) {
  Receiver rx([](size_t, const Request&) { return Reply{.status = 404}; });
  Fixture f;
  f.d->Configure({Hook(rx.URL())});
  for (int i = 0; i < 3; ++i) f.d->Deliver(Make("upload", i));
  EXPECT_EQ(f.WaitResults(3).size(), 3u);
  f.d->Close(milliseconds(3000));
  EXPECT_EQ(f.capture->Count("hook_failed"), 1u);
}

TEST(Dispatcher, UsesTheRealWaitsOfOneAndFiveSeconds) {
  // The first two answers are 503, the third 200, so success comes on attempt 3 after both default
  // waits.
  Receiver rx([](size_t i, const Request&) { return Reply{.status = i < 2 ? 503 : 200}; });
  // Default options, so the real backoff applies, not Fast's.
  Fixture f(DispatcherOptions{});
  f.d->Configure({Hook(rx.URL())});
  const auto start = std::chrono::steady_clock::now();
  f.d->Deliver(Make("upload"));
  std::vector<Result> got = f.WaitResults(1, milliseconds(20000));
  const auto took = std::chrono::steady_clock::now() - start;
  f.d->Close(milliseconds(3000));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].OK);
  EXPECT_EQ(got[0].Attempts, 3);
  // The two default waits together must take at least 6 s, and the whole run must finish under 9
  // s.
  EXPECT_GE(took, milliseconds(6000));
  EXPECT_LT(took, milliseconds(9000));
}

TEST(Dispatcher, FullQueueDropsAndReportsTheCountOnce) {
  // Only request 0 hangs. After Release every later request is answered at once.
  Receiver rx([](size_t i, const Request&) { return Reply{.hang = i == 0}; });
  Fixture f;
  f.d->Configure({Hook(rx.URL())});
  f.d->Deliver(Make("upload", 0));
  ASSERT_TRUE(rx.WaitFor(1));  // the first one is in flight and hangs
  // kHookQueueSize + 10 entries arrive while the first is in flight: kHookQueueSize fill the queue
  // and the last 10 are dropped.
  for (uint64_t i = 1; i <= kHookQueueSize + 10; ++i) f.d->Deliver(Make("upload", i));
  EXPECT_EQ(f.capture->Count("hook_dropped"), 0u);  // Deliver never logs
  rx.Release();
  ASSERT_TRUE(rx.WaitFor(1 + kHookQueueSize));
  f.d->Close(milliseconds(3000));
  EXPECT_EQ(rx.Count(), 1 + kHookQueueSize);
  // The ten drops appear as one hook_dropped with count 10, logged only after delivery resumed.
  ASSERT_EQ(f.capture->Count("hook_dropped"), 1u);
  const log::Record* ev = f.capture->Find("hook_dropped");
  EXPECT_EQ(AttrOf(ev, "count"), "10");
  EXPECT_EQ(AttrOf(ev, "reason"), "queue is full");
  EXPECT_EQ(AttrOf(ev, "url"), rx.URL());
}

// Of 31 results only kKeptResults stay, newest first. With e31 at the front and e2 at the back,
// that count is 30 and e1 is the one discarded.
TEST(Dispatcher, KeepsThirtyResultsNewestFirst) {
  Receiver rx;
  Fixture f;
  f.d->Configure({Hook(rx.URL())});
  for (int i = 1; i <= 31; ++i) f.d->Deliver(Make("e" + std::to_string(i)));
  ASSERT_TRUE(rx.WaitFor(31));
  f.d->Close(milliseconds(3000));
  std::vector<Result> got = f.d->Results();
  ASSERT_EQ(got.size(), kKeptResults);
  EXPECT_EQ(got.front().Event, "e31");
  EXPECT_EQ(got.back().Event, "e2");
  EXPECT_EQ(rx.Connections(), 1u);  // one kept-alive connection for all
}

// Each scenario sets up a hook, changes the configuration, and checks whether the worker's queue
// survives the change.
TEST(Dispatcher, ConfigureKeepsUnchangedWorkersAndRestartsChangedOnes) {
  // The first request hangs so that the next entries wait in the queue.
  auto hangFirst = [](size_t i, const Request&) { return Reply{.hang = i == 0}; };
  {
    Receiver rx(hangFirst);
    Fixture f;
    const std::vector<config::HookConfig> cfg{Hook(rx.URL(), {"a", "b"}, "k")};
    f.d->Configure(cfg);
    for (const char* ev : {"a", "b", "a"}) f.d->Deliver(Make(ev));
    ASSERT_TRUE(rx.WaitFor(1));
    f.d->Configure(cfg);  // saved unchanged
    rx.Release();
    // An identical config keeps the worker and its queue, so the two waiting entries still go out
    // after Release.
    EXPECT_TRUE(rx.WaitFor(3));
    f.d->Close(milliseconds(3000));
    EXPECT_EQ(f.d->Results().size(), 3u);
  }
  {
    Receiver rx(hangFirst);
    Fixture f;
    f.d->Configure({Hook(rx.URL(), {"a", "b"}, "k")});
    for (const char* ev : {"a", "b", "a"}) f.d->Deliver(Make(ev));
    ASSERT_TRUE(rx.WaitFor(1));
    f.d->Configure({Hook(rx.URL(), {"b", "a"}, "k")});  // only the order changed
    rx.Release();
    // Gives a replaced worker time to send anything it still held; nothing is expected to arrive.
    std::this_thread::sleep_for(milliseconds(300));
    f.d->Close(milliseconds(3000));
    EXPECT_EQ(rx.Count(), 1u);                // the queued entries were lost
    EXPECT_TRUE(f.d->Results().empty());      // the aborted request left no trace
    EXPECT_EQ(f.capture->Count("hook_failed"), 0u);
  }
  {
    Receiver rx;
    Fixture f;
    f.d->Configure({Hook(rx.URL())});
    config::HookConfig off = Hook(rx.URL());
    // The same URL, but now disabled: after this Configure, no entry may reach it.
    off.Disabled = true;
    f.d->Configure({off});
    f.d->Deliver(Make("upload"));
    std::this_thread::sleep_for(milliseconds(200));
    f.d->Close(milliseconds(3000));
    EXPECT_EQ(rx.Count(), 0u);
  }
}

// Close gets a 1 s grace. The quick hook still receives all 20 entries, while the hanging hook
// holds Close for about the whole second.
TEST(Dispatcher, CloseDrainsResponsiveQueuesAndGivesUpOnHangingOnes) {
  Receiver hanging([](size_t, const Request&) { return Reply{.hang = true}; });
  Receiver quick;
  Fixture f(DispatcherOptions{});
  f.d->Configure({Hook(hanging.URL()), Hook(quick.URL())});
  // Every entry goes to both hooks. The hanging one is stuck on its first request.
  for (int i = 0; i < 20; ++i) f.d->Deliver(Make("upload", i));
  ASSERT_TRUE(hanging.WaitFor(1));
  const auto start = std::chrono::steady_clock::now();
  f.d->Close(milliseconds(1000));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(quick.Count(), 20u);
  // Close waited out the grace and gave up on the hanging hook well before 2 s.
  EXPECT_GE(took, milliseconds(900));
  EXPECT_LT(took, milliseconds(2000));
  // Closed: nothing is started or delivered any more.
  f.d->Configure({Hook(quick.URL())});
  f.d->Deliver(Make("upload"));
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(quick.Count(), 20u);
}

TEST(Dispatcher, HostileAnswersCannotStallOrBloatTheWorker) {
  struct Case {
    const char* name;
    Reply reply;
    bool ok;
  } cases[] = {
      {"endless body", Reply{.body_bytes = uint64_t(1) << 40}, true},
      {"endless headers", Reply{.endless_headers = true}, false},
      {"not http", Reply{.garbage = true}, false},
      // Once the status and headers are in, the status counts whatever
      // becomes of the body.
      {"body cut short", Reply{.short_body = true}, true},
      {"body stalls past the time-out", Reply{.stall_body = true}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every request to this receiver gets the same reply.
    Receiver rx([&](size_t, const Request&) { return c.reply; });
    Fixture f;
    f.d->Configure({Hook(rx.URL())});
    const auto start = std::chrono::steady_clock::now();
    f.d->Deliver(Make("upload"));
    std::vector<Result> got = f.WaitResults(1);
    // Every case must settle within 5 s. That includes the 2^40-byte body, which can never be read
    // whole in that time.
    EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(5000));
    f.d->Close(milliseconds(0));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].OK, c.ok);
    if (c.ok) {
      EXPECT_EQ(got[0].Status, 200);
      EXPECT_EQ(got[0].Attempts, 1);
    } else {
      // Failures carry an error text, since no usable status came back.
      EXPECT_FALSE(got[0].Error.empty());
    }
  }
}

TEST(Dispatcher, InvalidAddressIsAFailureWithoutAnswer) {
  Fixture f;
  // The space in the host makes the URL unparsable.
  f.d->Configure({Hook("http://exa mple.com/x")});
  f.d->Deliver(Make("upload"));
  std::vector<Result> got = f.WaitResults(1);
  f.d->Close(milliseconds(0));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Error, "invalid address");
  // A parse failure still uses all three attempts and records no host.
  EXPECT_EQ(got[0].Attempts, 3);
  EXPECT_EQ(got[0].Host, "");
}

}  // namespace
}  // namespace tb::hooks
