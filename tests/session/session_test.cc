/*
 * Tests of the session registry: id format, listing order, counters fed through the vfs::Meter
 * interface, and forced disconnects. A Registry is made with a protocol name and optionally a
 * clock. Add takes a remote address and a close function and returns a shared Session. List
 * returns Info snapshots. Disconnect and CloseAll run close functions, while Remove is what takes
 * a session off the list.
 */
#include "session/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

namespace tb::session {
namespace {

using std::chrono::seconds;

// A fixed base time plus s seconds, so a test clock can place sessions before or after each other
// with small offsets.
SysTime At(int64_t s) { return SysTime(std::chrono::seconds(1'800'000'000 + s)); }

TEST(Registry, IdsAreTwelveLowerHexAndUnique) {
  Registry r("ftp");
  std::set<std::string> seen;
  for (int i = 0; i < 500; ++i) {
    auto s = r.Add("127.0.0.1:1", nullptr);
    ASSERT_EQ(s->ID().size(), 12u);
    EXPECT_EQ(s->ID().find_first_not_of("0123456789abcdef"), std::string::npos) << s->ID();
    EXPECT_TRUE(seen.insert(s->ID()).second);
  }
  EXPECT_EQ(r.Len(), 500u);
}

TEST(Registry, ListSortsBySinceThenId) {
  std::atomic<int64_t> t{0};
  // The clock reads t on every Add, so changing t between Adds sets each session's Since.
  Registry r("sftp", [&] { return At(t.load()); });
  EXPECT_TRUE(r.List().empty());
  // Same tick: id order. Later ticks come later whatever their ids.
  for (int i = 0; i < 10; ++i) (void)r.Add("[::1]:" + std::to_string(i), nullptr);
  t = 5;
  auto late = r.Add("192.0.2.1:9", nullptr);
  t = -5;
  auto early = r.Add("192.0.2.1:8", nullptr);

  auto list = r.List();
  ASSERT_EQ(list.size(), 12u);
  EXPECT_EQ(list.front().ID, early->ID());
  EXPECT_EQ(list.back().ID, late->ID());
  // The twelve entries are early, ten at tick 0, then late. The loop starts at 2 and compares
  // pairs (1,2) through (9,10), so only the ten same-tick sessions are checked for strict id
  // order.
  for (size_t i = 2; i + 1 < list.size(); ++i) EXPECT_LT(list[i - 1].ID, list[i].ID);
  EXPECT_EQ(list.front().Protocol, "sftp");
  EXPECT_EQ(list.front().Remote, "192.0.2.1:8");
  EXPECT_EQ(list.front().Since, At(-5));
  EXPECT_EQ(list.front().Server, 0);
}

TEST(Session, CountersAndUser) {
  Registry r("ftps");
  auto s = r.Add("192.0.2.1:5000", nullptr);
  Info before = r.List().at(0);
  EXPECT_EQ(before.User, "");
  EXPECT_EQ(before.BytesUp + before.BytesDown + before.Files, 0);

  // The session is driven through its Meter base. Two opens and one close leave Transfers at 1,
  // and FileDone alone counts Files.
  vfs::Meter* m = s.get();
  m->Uploaded(100);
  m->Uploaded(23);
  m->Downloaded(7);
  m->FileDone();
  m->FileOpened();
  m->FileOpened();
  m->FileClosed();
  s->SetUser("alice");
  s->SetUser("bob");  // a second login on the same connection
  Info after = r.List().at(0);
  EXPECT_EQ(after.User, "bob");
  EXPECT_EQ(after.BytesUp, 123);
  EXPECT_EQ(after.BytesDown, 7);
  EXPECT_EQ(after.Files, 1);
  EXPECT_EQ(after.Transfers, 1);
}

TEST(Session, CountsFromManyThreadsWhileListed) {
  Registry r("ftp");
  auto s = r.Add("192.0.2.1:5000", nullptr);
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    // Four workers each add 10000 × 1 up and 10000 × 2 down, for totals of 40000 and 80000, plus
    // one file each. The List calls run meanwhile to read counters and user while they change.
    workers.emplace_back([&s, w] {
      for (int i = 0; i < 10000; ++i) {
        s->Uploaded(1);
        s->Downloaded(2);
        if (i % 100 == 0) s->SetUser("user" + std::to_string(w));
      }
      s->FileDone();
    });
  }
  for (int i = 0; i < 200; ++i) (void)r.List();
  for (auto& t : workers) t.join();
  Info i = r.List().at(0);
  EXPECT_EQ(i.BytesUp, 40000);
  EXPECT_EQ(i.BytesDown, 80000);
  EXPECT_EQ(i.Files, 4);
  // The user is whichever worker wrote last, so only the prefix is checked.
  EXPECT_EQ(i.User.rfind("user", 0), 0u);
}

TEST(Registry, DisconnectAndRemove) {
  Registry r("ftp");
  int closed_a = 0;
  int closed_b = 0;
  auto a = r.Add("192.0.2.1:1", [&] { ++closed_a; });
  auto b = r.Add("192.0.2.1:2", [&] { ++closed_b; });

  EXPECT_FALSE(r.Disconnect("000000000000"));
  EXPECT_FALSE(r.Disconnect(""));
  EXPECT_EQ(closed_a + closed_b, 0);

  EXPECT_TRUE(r.Disconnect(a->ID()));
  EXPECT_EQ(closed_a, 1);
  EXPECT_EQ(r.Len(), 2u) << "listed until its front end removes it";
  r.CloseAll();  // a second close of the same session is allowed
  EXPECT_EQ(closed_a, 2);
  EXPECT_EQ(closed_b, 1);

  // Remove takes the session itself; removing it again is a no-op.
  r.Remove(*a);
  r.Remove(*a);  // absent: nothing happens
  EXPECT_EQ(r.Len(), 1u);
  EXPECT_EQ(r.List().at(0).ID, b->ID());
  Registry other("ftp");
  other.Remove(*b);  // a session of another registry is not this one's
  EXPECT_EQ(r.Len(), 1u);
}

// Close functions that come back into the registry, as a front end's do.
// Under the registry's lock they could not finish.
TEST(Registry, ClosesOutsideTheLock) {
  Registry r("sftp");
  std::atomic<int> ok{0};
  std::vector<std::shared_ptr<Session>> sessions;
  // A close function needs its own session, which does not exist yet when the lambda is built. It
  // therefore reaches the session through a weak pointer to a holder that is filled right after
  // Add returns.
  std::vector<std::shared_ptr<std::shared_ptr<Session>>> holders;
  for (int i = 0; i < 3; ++i) {
    auto holder = std::make_shared<std::shared_ptr<Session>>();
    *holder = r.Add("192.0.2.1:" + std::to_string(i), [&r, &ok, w = std::weak_ptr(holder)] {
      auto h = w.lock();
      // List and Remove run on another thread, with up to two seconds to finish. If the registry
      // held its lock while calling close, they would block, the wait would time out and ok would
      // not grow.
      auto done = std::async(std::launch::async, [&r, h] {
        (void)r.List();
        r.Remove(**h);
      });
      if (done.wait_for(seconds(2)) == std::future_status::ready) ++ok;
    });
    sessions.push_back(*holder);
    holders.push_back(holder);
  }
  EXPECT_TRUE(r.Disconnect(sessions[0]->ID()));
  EXPECT_EQ(ok.load(), 1);
  r.CloseAll();
  // Disconnect closed and removed session 0, so CloseAll runs the other two close functions. Each
  // of them removes its own session.
  EXPECT_EQ(ok.load(), 3);
  EXPECT_EQ(r.Len(), 0u);
}

}  // namespace
}  // namespace tb::session
