/*
 * Tests the connection and login guard: reading peer addresses, the order of admission checks,
 * per-address and not-logged-in slots, the sliding per-minute rate, failure bans with escalation
 * and memory, unblocking, live reconfiguration, throttled refusal events, pruning and listing.
 * Fixture wires each guard to a FakeClock and a capturing log handler, so time moves only through
 * Advance and events are checked by message and attribute. RunSteps replays scripted admissions,
 * logins and closes against a fixture and checks each admission's answer.
 */
#include "guard/guard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "guard/fake_clock.h"

namespace tb::guard {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using testing::FakeClock;

// Dereferences without a check, so only valid address literals may be passed.
IPAddr IP(const char* text) { return *IPAddr::Parse(text); }

// These are the base settings: a ban after 5 failures, lasting 15 minutes. Tests change only the
// fields they need.
config::SecurityConfig Open() {
  config::SecurityConfig s;
  s.MaxLoginFailures = 5;
  s.BanMinutes = 15;
  return s;
}

struct Fixture {
  // clock is declared before g, so it is already constructed when clock.fn() is passed to
  // Guard::New.
  explicit Fixture(config::SecurityConfig s = Open())
      : capture(std::make_shared<log::CaptureHandler>()), g(Guard::New(log::Logger(capture), s, clock.fn())) {}
  void Fail(const char* peer, int n) {
    for (int i = 0; i < n; ++i) g->LoginFailed(peer);
  }
  FakeClock clock;
  std::shared_ptr<log::CaptureHandler> capture;
  std::shared_ptr<Guard> g;
};

// Returns placeholder text for a missing record or attribute, so such a failure shows in the
// assertion message instead of dereferencing null.
std::string Attr(const log::Record* r, const char* key) {
  if (r == nullptr) return "<no record>";
  const log::Value* v = log::FindAttr(*r, key);
  return v == nullptr ? "<absent>" : log::ValueText(*v);
}

// A peer must carry a port. Bare addresses, host names and bad octets are unreadable, mapped IPv4
// comes back as plain IPv4, and a zone is dropped.
TEST(IpOf, ReadsHostAndPort) {
  struct Case {
    const char* peer;
    const char* want;  // nullptr: unreadable
  } cases[] = {
      {"192.0.2.7:21", "192.0.2.7"},
      {"[::ffff:192.0.2.7]:2121", "192.0.2.7"},
      {"[2001:db8::1]:22", "2001:db8::1"},
      {"[fe80::1%eth0]:22", "fe80::1"},
      {"192.0.2.7", nullptr},
      {"2001:db8::1", nullptr},
      {"[2001:db8::1]", nullptr},
      {"host.example:21", nullptr},
      {"", nullptr},
      {"[::1:22", nullptr},
      {"999.1.1.1:5", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer);
    auto ip = ipOf(c.peer);
    if (c.want == nullptr) {
      EXPECT_FALSE(ip.has_value());
    } else {
      ASSERT_TRUE(ip.has_value());
      EXPECT_EQ(ip->String(), c.want);
      EXPECT_TRUE(ip->zone.empty());
    }
  }
}

// The cases pin the order of the checks: deny, then allow, then ban, then the total limit, then
// the per-address limit. The first check that fails gives the reason.
TEST(Admit, CheckOrderAndReasons) {
  struct Case {
    const char* name;
    std::vector<std::string> allow, deny;
    int64_t max_total, max_per_ip;
    bool banned;
    int open_total, open_same;  // connections already admitted
    const char* ip;
    std::optional<Reason> want;
  } cases[] = {
      {"deny wins over allow", {"192.0.2.0/24"}, {"192.0.2.7"}, 0, 0, false, 0, 0, "192.0.2.7", Reason::kDenied},
      {"empty allow passes", {}, {"198.51.100.0/24"}, 0, 0, false, 0, 0, "192.0.2.7", std::nullopt},
      {"not on allow list", {"10.0.0.0/8"}, {}, 0, 0, false, 0, 0, "192.0.2.7", Reason::kNotAllowed},
      {"allow prefix matches", {"192.0.2.0/24"}, {}, 0, 0, false, 0, 0, "192.0.2.7", std::nullopt},
      {"mapped allow entry matches v4", {"::ffff:192.0.2.0/120"}, {}, 0, 0, false, 0, 0, "192.0.2.7", std::nullopt},
      {"v6 network never holds v4", {"::/0"}, {}, 0, 0, false, 0, 0, "192.0.2.7", Reason::kNotAllowed},
      {"prefix inside a byte, in", {"192.0.2.0/25"}, {}, 0, 0, false, 0, 0, "192.0.2.127", std::nullopt},
      {"prefix inside a byte, out", {"192.0.2.0/25"}, {}, 0, 0, false, 0, 0, "192.0.2.128", Reason::kNotAllowed},
      {"v6 prefix inside a byte", {"2001:db8::/31"}, {}, 0, 0, false, 0, 0, "2001:db9::1", std::nullopt},
      {"v6 prefix inside a byte, out", {"2001:db8::/31"}, {}, 0, 0, false, 0, 0, "2001:dba::1", Reason::kNotAllowed},
      {"all of v4", {"0.0.0.0/0"}, {}, 0, 0, false, 0, 0, "203.0.113.9", std::nullopt},
      {"mapped form with a short prefix matches nothing", {"::ffff:192.0.2.0/64"}, {}, 0, 0, false, 0, 0,
       "192.0.2.7", Reason::kNotAllowed},
      {"denied beats banned", {}, {"192.0.2.7"}, 0, 0, true, 0, 0, "192.0.2.7", Reason::kDenied},
      {"banned beats limits", {}, {}, 1, 1, true, 1, 1, "192.0.2.7", Reason::kBanned},
      {"total limit", {}, {}, 3, 0, false, 3, 0, "192.0.2.7", Reason::kTooMany},
      {"total beats per address", {}, {}, 2, 2, false, 2, 2, "192.0.2.7", Reason::kTooMany},
      {"per address limit", {}, {}, 0, 2, false, 2, 2, "192.0.2.7", Reason::kTooManyFromAddress},
      {"per address counts only that address", {}, {}, 0, 2, false, 2, 0, "192.0.2.7", std::nullopt},
      {"zero limits mean none", {}, {}, 0, 0, false, 50, 50, "192.0.2.7", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Open();
    s.Allow = c.allow;
    s.Deny = c.deny;
    // The limits are zero while the earlier connections are admitted, so those admissions always
    // pass. The real limits arrive through Configure just before the admission under test.
    s.MaxConnections = 0;
    s.MaxConnectionsPerIP = 0;
    // The limits on connections not logged in and on new ones a minute
    // have their own tests below.
    s.MaxUnauthenticatedPerIP = 0;
    s.MaxConnectionsPerIPPerMinute = 0;
    // With the limit at 1, a single LoginFailed is enough to ban the address in the banned cases.
    s.MaxLoginFailures = 1;
    Fixture f(s);
    const IPAddr ip = IP(c.ip);
    for (int i = 0; i < c.open_total; ++i) {
      // The first open_same connections come from ip and the rest from distinct 198.18.0.x
      // addresses. For example, open_total 2 with open_same 0 counts toward the total but not
      // toward ip.
      ASSERT_FALSE(f.g->admit(i < c.open_same ? ip : IP(("198.18.0." + std::to_string(i + 1)).c_str())));
    }
    // LoginFailed takes peer text with a port, so ":1" is appended.
    if (c.banned) f.g->LoginFailed(ip.String() + ":1");
    s.MaxConnections = c.max_total;
    s.MaxConnectionsPerIP = c.max_per_ip;
    f.g->Configure(s);
    EXPECT_EQ(f.g->admit(ip), c.want);
  }
}

// Three connections from a fill the total of 3, so b is refused. One release lets b in, leaving a
// with 2 and b with 1. Two more releases take a to 0, and its entry is removed, leaving only b in
// the per-address table.
TEST(Admit, ReleaseFreesTheSlotAndForgetsTheAddress) {
  auto s = Open();
  s.MaxConnections = 3;
  Fixture f(s);
  const IPAddr a = IP("192.0.2.1");
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(f.g->admit(a));
  EXPECT_EQ(f.g->admit(IP("192.0.2.2")), Reason::kTooMany);
  f.g->release(a);
  EXPECT_FALSE(f.g->admit(IP("192.0.2.2")));
  EXPECT_EQ(f.g->OpenConnections(), 3);
  f.g->release(a);
  f.g->release(a);
  EXPECT_EQ(f.g->OpenConnections(a), 0);
  EXPECT_EQ(f.g->TEST_Sizes().perIP, 1u);
}

// One step of a scripted run against the guard: wait, then act for an
// address; for kAdmit, the admission's answer is checked.
enum class Op { kAdmit, kLogin, kClose, kCloseLoggedIn };
// A want of nullopt means the admission must pass. The wait applies once per step, before all of
// its times repeats.
struct Step {
  seconds wait;
  Op op;
  const char* ip;
  std::optional<Reason> want = std::nullopt;
  int times = 1;
};

void RunSteps(Fixture& f, const std::vector<Step>& steps) {
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& st = steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    f.clock.Advance(st.wait);
    for (int n = 0; n < st.times; ++n) {
      switch (st.op) {
        case Op::kAdmit:
          // An ASSERT here returns from RunSteps, so the first wrong answer stops the rest of the
          // script.
          ASSERT_EQ(f.g->admit(IP(st.ip)), st.want) << "attempt " << n;
          break;
        case Op::kLogin:
          f.g->loggedIn(IP(st.ip));
          break;
        case Op::kClose:
          f.g->release(IP(st.ip));
          break;
        case Op::kCloseLoggedIn:
          // A connection closed after its login is not taken off the not-logged-in count a second
          // time; only a plain close gives that place back.
          f.g->release(IP(st.ip), /*logged_in=*/true);
          break;
      }
    }
  }
}

// Cap 2, second case: two admits fill both places. The login frees one, so one more passes and the
// next is refused. Closing the logged-in connection frees nothing, while closing one that is not
// logged in frees a place.
TEST(Admit, LimitOnConnectionsNotLoggedIn) {
  const auto kNot = Reason::kTooManyNotLoggedIn;
  const char* a = "192.0.2.1";
  const char* b = "192.0.2.2";
  const seconds now{0};
  struct Case {
    const char* name;
    int64_t cap, per_ip;
    std::vector<Step> steps;
  } cases[] = {
      {"the next one is refused, other addresses pass", 2, 0,
       {{now, Op::kAdmit, a, std::nullopt, 2}, {now, Op::kAdmit, a, kNot}, {now, Op::kAdmit, b}}},
      {"a login gives the place back and keeps its own", 2, 0,
       {{now, Op::kAdmit, a, std::nullopt, 2},
        {now, Op::kLogin, a},
        {now, Op::kAdmit, a},
        {now, Op::kAdmit, a, kNot},
        {now, Op::kCloseLoggedIn, a},
        {now, Op::kAdmit, a, kNot},
        {now, Op::kClose, a},
        {now, Op::kAdmit, a}}},
      {"closing before login gives the place back", 1, 0,
       {{now, Op::kAdmit, a}, {now, Op::kAdmit, a, kNot}, {now, Op::kClose, a}, {now, Op::kAdmit, a}}},
      {"a login too many does not free another place", 1, 0,
       {{now, Op::kAdmit, a}, {now, Op::kLogin, a, std::nullopt, 2}, {now, Op::kAdmit, a}, {now, Op::kAdmit, a, kNot}}},
      {"the limit per address is reported first", 2, 2,
       {{now, Op::kAdmit, a, std::nullopt, 2}, {now, Op::kAdmit, a, Reason::kTooManyFromAddress}}},
      {"0 means no separate limit", 0, 0, {{now, Op::kAdmit, a, std::nullopt, 50}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Open();
    s.MaxUnauthenticatedPerIP = c.cap;
    s.MaxConnectionsPerIP = c.per_ip;
    Fixture f(s);
    RunSteps(f, c.steps);
  }
}

// Each address may open at most limit connections in any 60 seconds. In "the minute slides",
// admits at 0, 20 and 40 s mean one at 59 s is refused. At 60 s the first admit has left the
// window, and at 80 s the second has.
TEST(Admit, NewConnectionsPerMinute) {
  const auto kNew = Reason::kTooManyNew;
  const char* a = "192.0.2.1";
  const char* b = "2001:db8::1";
  const seconds now{0};
  struct Case {
    const char* name;
    int64_t limit;
    std::vector<Step> steps;
  } cases[] = {
      {"a burst, then the minute runs out", 3,
       {{now, Op::kAdmit, a, std::nullopt, 3},
        {now, Op::kAdmit, a, kNew},
        {seconds(59), Op::kAdmit, a, kNew},
        {seconds(1), Op::kAdmit, a, std::nullopt, 3},
        {now, Op::kAdmit, a, kNew}}},
      {"the minute slides", 3,
       {{now, Op::kAdmit, a},
        {seconds(20), Op::kAdmit, a},
        {seconds(20), Op::kAdmit, a},
        {seconds(19), Op::kAdmit, a, kNew},
        {seconds(1), Op::kAdmit, a},
        {now, Op::kAdmit, a, kNew},
        {seconds(20), Op::kAdmit, a}}},
      {"refused attempts do not count", 2,
       {{now, Op::kAdmit, a, std::nullopt, 2},
        {seconds(10), Op::kAdmit, a, kNew, 100},
        {seconds(50), Op::kAdmit, a, std::nullopt, 2}}},
      {"closed connections still count", 2,
       {{now, Op::kAdmit, a}, {now, Op::kClose, a}, {now, Op::kAdmit, a}, {now, Op::kClose, a},
        {now, Op::kAdmit, a, kNew}}},
      {"each address has its own count", 1,
       {{now, Op::kAdmit, a}, {now, Op::kAdmit, a, kNew}, {now, Op::kAdmit, b}, {now, Op::kAdmit, b, kNew}}},
      {"0 means no limit", 0, {{now, Op::kAdmit, a, std::nullopt, 1000}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Open();
    s.MaxUnauthenticatedPerIP = 0;
    s.MaxConnectionsPerIPPerMinute = c.limit;
    Fixture f(s);
    RunSteps(f, c.steps);
  }
}

// Moving the clock back 30 s counts the second admit into the newest second already seen, so both
// sit at the same time and the limit of 2 is reached. Raising the limit to 3 takes effect on the
// next admit. After +90 s the clock is 60 s past that second, so the window is empty.
TEST(Admit, RateFollowsTheLiveSettingsAndAClockThatGoesBack) {
  auto s = Open();
  s.MaxUnauthenticatedPerIP = 0;
  s.MaxConnectionsPerIPPerMinute = 2;
  Fixture f(s);
  const IPAddr a = IP("192.0.2.1");
  ASSERT_FALSE(f.g->admit(a));
  f.clock.Advance(seconds(-30));  // counted into the newest second
  ASSERT_FALSE(f.g->admit(a));
  EXPECT_EQ(f.g->admit(a), Reason::kTooManyNew);
  s.MaxConnectionsPerIPPerMinute = 3;
  f.g->Configure(s);
  EXPECT_FALSE(f.g->admit(a));
  EXPECT_EQ(f.g->admit(a), Reason::kTooManyNew);
  f.clock.Advance(seconds(90));  // 60 s after the newest second
  EXPECT_FALSE(f.g->admit(a));
}

// The flood puts kMaxRateAddresses + 5000 distinct addresses through the rate table. Once the
// table is full, new addresses pass without being tracked, and the table never grows past its cap.
// A minute later, the next admission sweeps out every stale entry, leaving only the new address.
TEST(Prune, RateMemoryStaysBoundedUnderAFloodOfAddresses) {
  auto s = Open();
  s.MaxConnectionsPerIPPerMinute = 1;
  Fixture f(s);
  const size_t flood = Guard::kMaxRateAddresses + 5000;
  for (size_t i = 0; i < flood; ++i) {
    // i % 10000 and i / 10000 fill the last two groups, so every i gives a different address,
    // starting with 2001:db8::0:0 for i = 0.
    const IPAddr ip = IP(("2001:db8::" + std::to_string(i % 10000) + ":" + std::to_string(i / 10000)).c_str());
    ASSERT_FALSE(f.g->admit(ip)) << i;  // beyond the table, not held to the rate
    // Releasing each connection right away keeps the open-connection limits out of the test.
    f.g->release(ip);
  }
  EXPECT_EQ(f.g->TEST_Sizes().rate, Guard::kMaxRateAddresses);
  // Addresses in the table are still held to it.
  EXPECT_EQ(f.g->admit(IP("2001:db8::0:0")), Reason::kTooManyNew);
  f.clock.Advance(seconds(60));
  EXPECT_FALSE(f.g->admit(IP("192.0.2.1")));
  EXPECT_EQ(f.g->TEST_Sizes().rate, 1u);
}

// Only failures from the last 10 minutes count. The 4 from t=0 are gone at exactly 10 minutes, so
// 1 + 3 + 1 failures reach the limit of 5 only with the last one. The ban applies to the IPv4
// address however it is written, but text without a readable address is never blocked.
TEST(Bans, FailuresWithinTenMinutesBan) {
  Fixture f;
  f.Fail("192.0.2.7:1000", 4);
  EXPECT_FALSE(f.g->Blocked("192.0.2.7:1"));
  f.clock.Advance(minutes(10));
  f.Fail("192.0.2.7:1000", 1);
  EXPECT_FALSE(f.g->Blocked("192.0.2.7:1")) << "failures 10 minutes old must be forgotten";
  f.Fail("192.0.2.7:1000", 3);
  EXPECT_FALSE(f.g->Blocked("192.0.2.7:1"));
  f.Fail("192.0.2.7:1000", 1);
  EXPECT_TRUE(f.g->Blocked("192.0.2.7:1"));
  EXPECT_TRUE(f.g->Blocked("[::ffff:192.0.2.7]:1"));
  EXPECT_FALSE(f.g->Blocked("192.0.2.8:1"));
  EXPECT_FALSE(f.g->Blocked("not an address"));
  EXPECT_EQ(f.g->admit(IP("192.0.2.7")), Reason::kBanned);

  const log::Record* r = f.capture->Find("blocked");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->level, log::Level::kWarn);
  EXPECT_EQ(Attr(r, "remote"), "192.0.2.7");
  EXPECT_EQ(Attr(r, "minutes"), "15");
  // Level 1 marks the first ban this address has had within the ban memory.
  EXPECT_EQ(Attr(r, "level"), "1");
  EXPECT_EQ(Attr(r, "reason"), "too many wrong passwords");

  f.clock.Advance(minutes(15));
  EXPECT_FALSE(f.g->Blocked("192.0.2.7:1")) << "a ban ends by time alone";
}

TEST(Bans, OneFailureBansWhenTheLimitIsOne) {
  auto s = Open();
  s.MaxLoginFailures = 1;
  Fixture f(s);
  f.g->LoginFailed("[2001:db8::5]:22");
  EXPECT_TRUE(f.g->Blocked("[2001:db8::5]:23"));
  // Text without a readable address is skipped, so it neither counts nor bans.
  f.g->LoginFailed("garbage");  // ignored, never fails
  EXPECT_EQ(f.capture->Count("blocked"), 1u);
}

// The escalation settings are a multiplier of 2, a cap of 120 minutes and 24 hours of memory. Each
// ban doubles from 15 minutes, giving 15, 30, 60 and 120, then stays at 120. Waiting each ban out
// plus 23 hours keeps the memory alive.
TEST(Bans, EscalationAndMemory) {
  auto s = Open();
  s.MaxLoginFailures = 1;
  s.BanEscalation = {2, 120, 24};
  Fixture f(s);
  const int64_t want[] = {15, 30, 60, 120, 120};
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    f.capture->Clear();
    f.g->LoginFailed("192.0.2.7:1");
    const log::Record* r = f.capture->Find("blocked");
    EXPECT_EQ(Attr(r, "minutes"), std::to_string(want[i]));
    EXPECT_EQ(Attr(r, "level"), std::to_string(i + 1));
    auto blocks = f.g->Blocks();
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].Level, i + 1);
    // Until is the moment of the failure plus the ban length.
    EXPECT_EQ(blocks[0].Until, f.clock.now() + minutes(want[i]));
    f.clock.Advance(minutes(want[i]) + hours(23));  // within the memory
  }
  // 24 hours after the end of the last ban the memory is gone.
  f.clock.Advance(hours(1));
  f.capture->Clear();
  f.g->LoginFailed("192.0.2.7:1");
  EXPECT_EQ(Attr(f.capture->Find("blocked"), "level"), "1");
  EXPECT_EQ(Attr(f.capture->Find("blocked"), "minutes"), "15");
}

// A multiplier of 1 keeps every ban at the base 15 minutes. With memory 0, each ban is forgotten
// once it ends, so the level stays 1.
TEST(Bans, NoEscalationBelowMultiplierTwo) {
  auto s = Open();
  s.MaxLoginFailures = 1;
  s.BanEscalation = {1, 0, 0};
  Fixture f(s);
  for (int i = 0; i < 3; ++i) {
    f.capture->Clear();
    f.g->LoginFailed("192.0.2.7:1");
    EXPECT_EQ(Attr(f.capture->Find("blocked"), "minutes"), "15");
    f.clock.Advance(minutes(16));
  }
  // Without ban memory (the default escalation settings) every ban is a
  // first one.
  EXPECT_EQ(Attr(f.capture->Find("blocked"), "level"), "1");
}

// Minutes grow as base times mult to the power of level minus 1, held to cap. For example 15, 2,
// 120 at level 3 gives 15*2*2 = 60, and 15, 3, 100 at level 3 gives 135, which is cut to 100. Huge
// levels stop at the cap without overflowing, and a cap of 0 leaves the base unchanged.
TEST(Bans, EscalatedMinutesNeverOverflows) {
  struct Case {
    int64_t base, mult, cap, level, want;
  } cases[] = {
      {15, 2, 120, 1, 15},
      {15, 2, 120, 3, 60},
      {15, 2, 120, 4, 120},
      {15, 3, 100, 3, 100},  // 135 is capped
      {15, 1000, 1048576, 1'000'000'000, 1048576},
      {15, 2, 1048576, INT64_MAX, 1048576},
      {15, 2, 0, 9, 15},  // no cap: the loop never runs
      {15, 1, 120, 5, 15},
      {200, 2, 120, 1, 120},  // base above cap is cut back
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    EXPECT_EQ(EscalatedMinutes(c.base, c.mult, c.cap, c.level), c.want);
  }
}

// Half of INT64_MAX minutes overflows any nanosecond time, yet the ban still ends after now, so
// the end saturates instead of wrapping into the past.
TEST(Bans, HugeBanLengthSaturates) {
  auto s = Open();
  s.MaxLoginFailures = 1;
  s.BanMinutes = INT64_MAX / 2;
  Fixture f(s);
  f.g->LoginFailed("192.0.2.7:1");
  EXPECT_TRUE(f.g->Blocked("192.0.2.7:1"));
  ASSERT_EQ(f.g->Blocks().size(), 1u);
  EXPECT_GT(f.g->Blocks()[0].Until, f.clock.now());
}

// Unblock takes a bare address; an address with a port, bad text, or an address without a ban all
// return false and log nothing. The mapped form lifts the IPv4 ban and logs the plain IPv4 text.
// The memory remains, so the next ban is level 2 and lasts 30 minutes.
TEST(Unblock, LiftsTheBanAndKeepsTheMemory) {
  auto s = Open();
  s.MaxLoginFailures = 1;
  s.BanEscalation = {2, 120, 24};
  Fixture f(s);
  EXPECT_FALSE(f.g->Unblock("192.0.2.7"));
  EXPECT_FALSE(f.g->Unblock("not-an-ip"));
  EXPECT_FALSE(f.g->Unblock("192.0.2.7:21"));
  EXPECT_EQ(f.capture->Count("unblocked"), 0u);

  f.g->LoginFailed("192.0.2.7:1");
  EXPECT_TRUE(f.g->Unblock("::ffff:192.0.2.7"));
  EXPECT_FALSE(f.g->Blocked("192.0.2.7:1"));
  EXPECT_FALSE(f.g->Unblock("192.0.2.7"));
  ASSERT_EQ(f.capture->Count("unblocked"), 1u);
  EXPECT_EQ(Attr(f.capture->Find("unblocked"), "remote"), "192.0.2.7");

  f.capture->Clear();
  f.g->LoginFailed("192.0.2.7:1");
  EXPECT_EQ(Attr(f.capture->Find("blocked"), "level"), "2");
  EXPECT_EQ(Attr(f.capture->Find("blocked"), "minutes"), "30");
}

// The 15-minute ban ended at t=15, so at t=20 there is nothing left to lift.
TEST(Unblock, ExpiredBanIsNotReportedAsLifted) {
  auto s = Open();
  s.MaxLoginFailures = 1;
  Fixture f(s);
  f.g->LoginFailed("192.0.2.7:1");
  f.clock.Advance(minutes(20));
  EXPECT_FALSE(f.g->Unblock("192.0.2.7"));
  EXPECT_EQ(f.capture->Count("unblocked"), 0u);
}

TEST(Configure, ZeroFailuresForgetsEverything) {
  auto s = Open();
  s.MaxLoginFailures = 2;
  s.BanEscalation = {2, 120, 24};
  Fixture f(s);
  f.Fail("192.0.2.7:1", 2);
  f.Fail("192.0.2.8:1", 1);
  ASSERT_TRUE(f.g->Blocked("192.0.2.7:1"));
  ASSERT_FALSE(f.g->admit(IP("192.0.2.9")));

  s.MaxLoginFailures = 0;
  f.g->Configure(s);
  EXPECT_FALSE(f.g->Blocked("192.0.2.7:1"));
  EXPECT_TRUE(f.g->Blocks().empty());
  f.Fail("192.0.2.7:1", 10);
  EXPECT_FALSE(f.g->Blocked("192.0.2.7:1")) << "no counting while bans are off";
  EXPECT_EQ(f.g->OpenConnections(), 1) << "open connections stay counted";

  s.MaxLoginFailures = 2;
  f.g->Configure(s);
  f.Fail("192.0.2.8:1", 1);
  EXPECT_FALSE(f.g->Blocked("192.0.2.8:1")) << "earlier failures were forgotten";
  f.capture->Clear();
  f.Fail("192.0.2.7:1", 2);
  EXPECT_EQ(Attr(f.capture->Find("blocked"), "level"), "1") << "ban memory was forgotten";
}

TEST(Configure, BadNetworkTextsAreSkipped) {
  auto s = Open();
  s.Allow = {"nonsense", "192.0.2.0/24"};
  s.Deny = {"300.1.1.1"};
  Fixture f(s);
  EXPECT_FALSE(f.g->admit(IP("192.0.2.7")));
  EXPECT_EQ(f.g->admit(IP("198.51.100.1")), Reason::kNotAllowed);
}

// Twenty refusals 2 s apart span t=0 to t=38 and log one event. A different reason or a different
// address gets its own event. At t=60, 60 s after the first event, the same pair logs again.
TEST(Refused, OneEventPerAddressAndReasonAMinute) {
  Fixture f;
  const IPAddr ip = IP("192.0.2.7");
  for (int i = 0; i < 20; ++i) {
    f.g->refused("ftp", ip, Reason::kTooMany);
    f.clock.Advance(seconds(2));
  }
  EXPECT_EQ(f.capture->Count("refused"), 1u);
  f.g->refused("ftp", ip, Reason::kDenied);
  f.g->refused("sftp", IP("192.0.2.8"), Reason::kTooMany);
  EXPECT_EQ(f.capture->Count("refused"), 3u);
  f.clock.Advance(seconds(20));  // 60 s after the first
  f.g->refused("ftp", ip, Reason::kTooMany);
  EXPECT_EQ(f.capture->Count("refused"), 4u);

  const log::Record* r = f.capture->Find("refused");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->level, log::Level::kWarn);
  EXPECT_EQ(Attr(r, "proto"), "ftp");
  EXPECT_EQ(Attr(r, "remote"), "192.0.2.7");
  EXPECT_EQ(Attr(r, "reason"), "too many connections");
}

TEST(Prune, SweepsExpiredStateOnAdmission) {
  auto s = Open();
  s.MaxLoginFailures = 3;
  s.BanEscalation = {2, 120, 1};
  Fixture f(s);
  f.Fail("192.0.2.1:1", 3);  // banned
  f.Fail("192.0.2.2:1", 1);  // counting
  f.g->refused("ftp", IP("192.0.2.3"), Reason::kDenied);
  (void)f.g->admit(IP("192.0.2.9"));
  auto sz = f.g->TEST_Sizes();
  EXPECT_EQ(sz.blocked, 1u);
  EXPECT_EQ(sz.history, 1u);
  EXPECT_EQ(sz.failures, 1u);
  EXPECT_EQ(sz.logged, 1u);

  f.clock.Advance(seconds(30));  // too soon for another sweep
  f.clock.Advance(minutes(15) + hours(1));
  (void)f.g->admit(IP("192.0.2.9"));
  sz = f.g->TEST_Sizes();
  EXPECT_EQ(sz.blocked, 0u);
  EXPECT_EQ(sz.history, 0u);
  EXPECT_EQ(sz.failures, 0u);
  EXPECT_EQ(sz.logged, 0u);
}

TEST(Blocks, SortedByEndThenAddress) {
  auto s = Open();
  s.MaxLoginFailures = 1;
  Fixture f(s);
  f.g->LoginFailed("192.0.2.9:1");
  f.g->LoginFailed("192.0.2.10:1");
  f.clock.Advance(seconds(1));
  f.g->LoginFailed("[2001:db8::1]:1");
  f.clock.Advance(seconds(1));
  f.g->LoginFailed("10.0.0.1:1");
  auto blocks = f.g->Blocks();
  ASSERT_EQ(blocks.size(), 4u);
  EXPECT_EQ(blocks[0].Address, "192.0.2.10");  // same end: byte order of the text
  EXPECT_EQ(blocks[1].Address, "192.0.2.9");
  EXPECT_EQ(blocks[2].Address, "2001:db8::1");
  EXPECT_EQ(blocks[3].Address, "10.0.0.1");
  f.clock.Advance(minutes(15) - seconds(1));
  EXPECT_EQ(f.g->Blocks().size(), 1u) << "expired bans are not listed";
}

// An unset grace defaults to 60 seconds, and an explicit 0 stays 0.
TEST(LoginGrace, SecondsFromTheSettings) {
  struct Case {
    std::optional<int64_t> set;
    int64_t want;
  } cases[] = {{std::nullopt, 60}, {0, 0}, {2, 2}, {3600, 3600}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto s = Open();
    s.LoginGraceSeconds = c.set;
    Fixture f(s);
    EXPECT_EQ(f.g->LoginGrace(), seconds(c.want));
  }
}

// The limit is MiB times 1048576. Negative values give 0, and overflow saturates at INT64_MAX;
// 2^40 MiB is 2^60 bytes, which still fits.
TEST(MaxUpload, MebibytesToBytes) {
  struct Case {
    int64_t mb, want;
  } cases[] = {{0, 0}, {100, 104857600}, {1099511627776LL, 1099511627776LL * 1048576}, {-5, 0}, {INT64_MAX, INT64_MAX}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mb);
    auto s = Open();
    s.MaxUploadMB = c.mb;
    Fixture f(s);
    EXPECT_EQ(f.g->MaxUpload(), c.want);
  }
}

// A handler that asks the guard for something while handling a record: if
// the guard logged under its lock, the question could not be answered.
class ReentrantHandler : public log::Handler {
 public:
  bool Enabled(log::Level) const override { return true; }
  // Asks the guard for MaxUpload from another thread and waits up to 2 s. If the guard still held
  // its lock while logging, that call would block and ok would be false.
  void Handle(const log::Record& r) override {
    auto answer = std::async(std::launch::async, [g = guard] { return g->MaxUpload(); });
    const bool ok = answer.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
    std::lock_guard lock(mu);
    results.emplace_back(r.message, ok);
  }
  std::shared_ptr<Guard> guard;
  // Guards results, which the test reads after the guard calls have returned.
  std::mutex mu;
  std::vector<std::pair<std::string, bool>> results;
};

TEST(Events, LoggedOutsideTheLock) {
  auto h = std::make_shared<ReentrantHandler>();
  auto s = Open();
  s.MaxLoginFailures = 1;
  // No clock is passed, so this guard uses its default clock.
  h->guard = Guard::New(log::Logger(h), s);
  // These three calls should produce a blocked, an unblocked and a refused event, each handled
  // once.
  h->guard->LoginFailed("192.0.2.7:1");
  h->guard->Unblock("192.0.2.7");
  h->guard->refused("ftp", IP("192.0.2.7"), Reason::kDenied);
  std::lock_guard lock(h->mu);
  ASSERT_EQ(h->results.size(), 3u);
  for (const auto& [event, ok] : h->results) EXPECT_TRUE(ok) << event;
  // Drops the handler's reference to the guard before the handler itself is released.
  h->guard.reset();
}

}  // namespace
}  // namespace tb::guard
