/*
 * Tests the in-memory log buffer. The handler from Buffer::Handler numbers each record it keeps,
 * hands the record on to the next handler and tells the listener set by Notify, and After, Recent
 * and Each read entries back. The Fixture wires a buffer of a given capacity to a CaptureHandler
 * at INFO, so DEBUG records are neither numbered nor passed on. The tests cover trimming, which
 * drops memory only at twice the capacity while reads still see the newest capacity entries, along
 * with changing capacity, stopping Each on error and gap-free numbering under concurrent logging.
 */
#include "logbuf/buffer.h"

#include <gtest/gtest.h>

#include <thread>

#include "log/log.h"

namespace tb::logbuf {
namespace {

struct Fixture {
  // With next at INFO, the logger built on the buffer's handler reports DEBUG as disabled, as the
  // first test checks.
  explicit Fixture(int capacity) : buf(Buffer::New(capacity)), next(std::make_shared<log::CaptureHandler>(log::Level::kInfo)), log(buf->Handler(next)) {}
  // Logs n events named "e" with attribute "i" counting from 1.
  void LogN(int n) {
    for (int i = 1; i <= n; ++i) log.Info("e", {log::Int("i", i)});
  }
  // Declaration order matters: log is built from buf and next in the initializer, so both must be
  // declared before it.
  std::shared_ptr<Buffer> buf;
  std::shared_ptr<log::CaptureHandler> next;
  log::Logger log;
};

std::vector<uint64_t> Ids(const std::vector<Entry>& entries) {
  std::vector<uint64_t> out;
  for (const auto& e : entries) out.push_back(e.ID);
  return out;
}

// Inclusive on both ends; from greater than to gives an empty list.
std::vector<uint64_t> Range(uint64_t from, uint64_t to) {
  std::vector<uint64_t> out;
  for (uint64_t i = from; i <= to; ++i) out.push_back(i);
  return out;
}

TEST(BufferTest, HandlerMakesEntriesAndPassesRecordsOn) {
  Fixture f(10);
  f.log.Debug("hidden");
  // Both the carried attribute and the event's attribute are named "user". The entry keeps one,
  // the event's "b", while the record passed on keeps all three.
  f.log.With({log::Str("user", "a"), log::Str("proto", "ftp")}).Warn("login_failed", {log::Str("user", "b")});
  f.log.Info("plain");
  const auto all = f.buf->After(0, 100);
  ASSERT_EQ(Ids(all), Range(1, 2));  // the DEBUG record took no number
  EXPECT_EQ(all[0].Level, "WARN");
  EXPECT_EQ(all[0].Event, "login_failed");
  EXPECT_EQ(all[0].String("user"), "b");
  EXPECT_EQ(all[0].String("proto"), "ftp");
  EXPECT_EQ(all[0].Attrs.size(), 2u);
  EXPECT_TRUE(all[1].Attrs.empty());
  // An entry without attributes leaves the "attrs" key out of its JSON.
  EXPECT_EQ(ToJson(all[1]).find("attrs"), std::string::npos);
  // The record reaches the next handler unchanged, carried attributes first.
  EXPECT_EQ(f.next->Messages(), (std::vector<std::string>{"login_failed", "plain"}));
  const auto rec = f.next->Records()[0];
  ASSERT_EQ(rec.attrs.size(), 3u);
  EXPECT_EQ(rec.attrs[0].key, "user");
  EXPECT_EQ(rec.attrs[0].value.str(), "a");
  EXPECT_FALSE(f.log.Enabled(log::Level::kDebug));
}

TEST(BufferTest, ListenerIsReplacedByNotify) {
  Fixture f(10);
  f.LogN(1);  // before any listener: kept, told to no one
  std::vector<uint64_t> first, second;
  f.buf->Notify([&](const Entry& e) { first.push_back(e.ID); });
  f.LogN(2);
  f.buf->Notify([&](const Entry& e) { second.push_back(e.ID); });
  f.LogN(1);
  // Passing nullptr removes the listener, but the fifth event is still kept and numbered.
  f.buf->Notify(nullptr);
  f.LogN(1);
  // Each listener sees only the entries logged while it was set.
  EXPECT_EQ(first, Range(2, 3));
  EXPECT_EQ(second, Range(4, 4));
  EXPECT_EQ(Ids(f.buf->After(0, 100)), Range(1, 5));
}

TEST(BufferTest, AfterAndRecentOnAFullBuffer) {
  Fixture f(5000);
  f.LogN(5000);
  struct Case {
    uint64_t id;
    int limit;
    std::vector<uint64_t> want;
  };
  // With IDs 1 to 5000 held, After returns entries with an ID greater than id, oldest first. When
  // more than limit match, it keeps the newest limit of them, so id 4000 with limit 3 gives 4998
  // to 5000. An id past the end or a zero limit gives nothing.
  const Case cases[] = {
      {0, 1000, Range(4001, 5000)},
      {5000, 1000, {}},
      {4990, 1000, Range(4991, 5000)},
      {99999, 1000, {}},
      {4000, 3, Range(4998, 5000)},
      {10, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.id << "/" << c.limit);
    EXPECT_EQ(Ids(f.buf->After(c.id, c.limit)), c.want);
  }
  // Recent walks from the newest entry back and returns up to n matches in that order.
  const auto odd = f.buf->Recent(3, [](const Entry& e) { return e.ID % 2 == 1; });
  EXPECT_EQ(Ids(odd), (std::vector<uint64_t>{4999, 4997, 4995}));
  EXPECT_TRUE(f.buf->Recent(0, [](const Entry&) { return true; }).empty());
  EXPECT_TRUE(f.buf->Recent(5, [](const Entry&) { return false; }).empty());
}

TEST(BufferTest, CutBackAtTwiceTheCapacity) {
  Fixture f(5000);
  // 9999 is one short of twice the capacity, so nothing has been dropped from memory yet.
  f.LogN(9999);
  // Memory holds 9999 entries but answers for the newest 5000 only.
  EXPECT_EQ(Ids(f.buf->After(0, 100000)), Range(5000, 9999));
  EXPECT_EQ(f.buf->Recent(100000, [](const Entry&) { return true; }).back().ID, 5000u);
  std::vector<uint64_t> each;
  ASSERT_TRUE(f.buf->Each([&](const Entry& e) {
                     each.push_back(e.ID);
                     return Error();
                   }).ok());
  // Each, unlike After, visits everything memory still holds, oldest first.
  EXPECT_EQ(each, Range(1, 9999));
  // The 10000th entry reaches twice the capacity, and memory is cut back to the newest 5000.
  f.LogN(1);
  each.clear();
  ASSERT_TRUE(f.buf->Each([&](const Entry& e) {
                     each.push_back(e.ID);
                     return Error();
                   }).ok());
  EXPECT_EQ(each, Range(5001, 10000));
}

TEST(BufferTest, SetCapacity) {
  Fixture f(10);
  f.LogN(8);
  // Lowering the capacity takes effect on reads at once: of IDs 1 to 8, only 6 to 8 stay visible.
  f.buf->SetCapacity(3);
  EXPECT_EQ(Ids(f.buf->After(0, 100)), Range(6, 8));
  // A capacity of 0 still shows the newest entry, and a negative one acts the same: after three
  // more events only ID 11 is visible, since numbering went on from 9.
  f.buf->SetCapacity(0);
  EXPECT_EQ(Ids(f.buf->After(0, 100)), Range(8, 8));
  f.buf->SetCapacity(-5);
  f.LogN(3);
  EXPECT_EQ(Ids(f.buf->After(0, 100)), Range(11, 11));
  // Dropped at once: Each sees only what memory still holds.
  int n = 0;
  ASSERT_TRUE(f.buf->Each([&](const Entry&) { return ++n, Error(); }).ok());
  EXPECT_LE(n, 1);
}

TEST(BufferTest, EachStopsAtTheCallbacksError) {
  Fixture f(10);
  f.LogN(5);
  int seen = 0;
  Error err = f.buf->Each([&](const Entry& e) {
    ++seen;
    // The first non-ok Error stops the walk and is returned, so entries 4 and 5 are never visited.
    return e.ID == 3 ? Error::New(ErrorKind::kClosed, "client went away") : Error();
  });
  EXPECT_TRUE(err.Is(ErrorKind::kClosed));
  EXPECT_EQ(seen, 3);
}

TEST(BufferTest, ConcurrentLoggingNumbersWithoutGaps) {
  Fixture f(100000);
  std::vector<uint64_t> told;
  f.buf->Notify([&](const Entry& e) { told.push_back(e.ID); });  // under the buffer's lock
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] { f.LogN(2000); });
  }
  for (auto& t : threads) t.join();
  // Because the listener runs under the buffer's lock, told needs no lock of its own; four threads
  // of 2000 events must give 1 to 8000 with no gap or repeat.
  EXPECT_EQ(told, Range(1, 8000));
  EXPECT_EQ(Ids(f.buf->After(0, 100000)), Range(1, 8000));
}

}  // namespace
}  // namespace tb::logbuf
