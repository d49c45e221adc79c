#include "log/log.h"

#include <gtest/gtest.h>

#include <set>
#include <string_view>

#include "log/events.h"

namespace tb::log {
namespace {

// Records keyed by message as "message k=v k=v", in order.
std::vector<std::string> Lines(const CaptureHandler& h) {
  std::vector<std::string> out;
  for (const auto& r : h.Records()) {
    std::string line = r.message;
    for (const auto& a : r.attrs) line += " " + a.key + "=" + ValueText(a.value);
    out.push_back(line);
  }
  return out;
}

// The logger builds each record in memory it reuses between events: events
// of different shapes one after another must each carry exactly their own
// attributes, carried ones first.
TEST(LoggerTest, EachRecordHasExactlyItsAttributes) {
  auto h = std::make_shared<CaptureHandler>();
  Logger base(h);
  Logger session = base.With({Str("proto", "sftp"), Str("remote", "[2001:db8::1]:50000")});
  const std::string long_path = "/" + std::string(300, 'p');
  session.Info("upload", {Str("path", long_path), Int("bytes", 5), Str("user", "alice")});
  session.Info("mkdir", {Str("path", "/a")});
  base.Warn("refused");
  session.Log(Level::kInfo, "rename", std::vector<Attr>{Str("path", "/a"), Str("target", "/b")});
  base.Error("admin_failed", {Str("error", "port in use"), Bool("x", true), Dur("d", std::chrono::seconds(2)),
                              Float("f", 0.5), Uint("u", 7)});
  EXPECT_EQ(Lines(*h), (std::vector<std::string>{
                           "upload proto=sftp remote=[2001:db8::1]:50000 path=" + long_path + " bytes=5 user=alice",
                           "mkdir proto=sftp remote=[2001:db8::1]:50000 path=/a",
                           "refused",
                           "rename proto=sftp remote=[2001:db8::1]:50000 path=/a target=/b",
                           "admin_failed error=port in use x=true d=2s f=0.5 u=7",
                       }));
  const auto records = h->Records();
  EXPECT_EQ(records[2].level, Level::kWarn);
  EXPECT_EQ(records[4].level, Level::kError);
  EXPECT_LE(records[0].time, records[4].time);
}

// A handler that logs while handling (a filter in front of another logger)
// gets a record of its own; the outer record is not disturbed.
TEST(LoggerTest, HandlerThatLogsWhileHandling) {
  auto sink = std::make_shared<CaptureHandler>();
  struct Relay : Handler {
    explicit Relay(Logger next) : next(std::move(next)) {}
    void Handle(const Record& r) override {
      next.Log(r.level, "relayed_" + r.message, std::vector<Attr>{Str("hop", "1")});
      // The outer record is intact after the inner event.
      seen.push_back(r.message + ":" + std::to_string(r.attrs.size()) + ":" + r.attrs.back().value.str());
    }
    Logger next;
    std::vector<std::string> seen;
  };
  auto relay = std::make_shared<Relay>(Logger(sink).With({Str("proto", "ftp")}));
  Logger engine(relay);
  engine.Warn("engine_warning", {Str("remote", "192.0.2.1:2121"), Str("text", std::string(100, 't'))});
  engine.Info("second", {Str("k", "v")});
  EXPECT_EQ(relay->seen, (std::vector<std::string>{"engine_warning:2:" + std::string(100, 't'), "second:1:v"}));
  EXPECT_EQ(Lines(*sink), (std::vector<std::string>{"relayed_engine_warning proto=ftp hop=1", "relayed_second proto=ftp hop=1"}));
}

TEST(LoggerTest, LevelNames) {
  struct Case {
    int level;
    std::string want;
  };
  const Case cases[] = {{-4, "DEBUG"}, {0, "INFO"}, {4, "WARN"}, {8, "ERROR"},
                        {-6, "DEBUG-2"}, {2, "INFO+2"}, {5, "WARN+1"}, {12, "ERROR+4"}};
  for (const auto& c : cases) {
    EXPECT_EQ(LevelName(static_cast<Level>(c.level)), c.want) << c.level;
  }
}

// The catalog: each name once, in lower case with underscores, and an event
// logged through it carries its name and its level with the attributes.
TEST(EventsTest, CatalogNamesAndLevels) {
  std::set<std::string_view> seen;
  for (const Event& e : events::kAll) {
    SCOPED_TRACE(e.name);
    EXPECT_TRUE(seen.insert(e.name).second) << "listed twice";
    EXPECT_FALSE(e.name.empty());
    for (char c : e.name) EXPECT_TRUE((c >= 'a' && c <= 'z') || c == '_') << c;
  }
  // A few levels the log's readers (statistics, the page's filters) rely on.
  struct Case {
    const Event& event;
    Level level;
  };
  const Case cases[] = {{events::kUpload, Level::kInfo},       {events::kUploadFailed, Level::kWarn},
                        {events::kHomeUnavailable, Level::kError}, {events::kRefused, Level::kWarn},
                        {events::kStartFailed, Level::kError},  {events::kCommand, Level::kDebug}};
  for (const Case& c : cases) EXPECT_EQ(c.event.level, c.level) << c.event.name;

  auto h = std::make_shared<CaptureHandler>();
  Logger logger(h);
  logger.Log(events::kBlocked, {Int("minutes", 15)});
  logger.Log(events::kCommandDone, std::vector<Attr>{Int("exit", 0)});
  const auto records = h->Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "blocked");
  EXPECT_EQ(records[0].level, Level::kWarn);
  EXPECT_EQ(records[1].message, "command_done");
  EXPECT_EQ(records[1].level, Level::kInfo);
  EXPECT_EQ(Lines(*h), (std::vector<std::string>{"blocked minutes=15", "command_done exit=0"}));
}

}  // namespace
}  // namespace tb::log
