// The buffer with its writer thread: logging never waits for the console or
// the file, lines keep the order of the entry numbers, drops are counted and
// reported, and Close writes what was queued within its grace.
#include "logbuf/writer.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include "log/console.h"
#include "log/log.h"
#include "logbuf/buffer.h"
#include "logbuf/store.h"

namespace tb::logbuf {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A console that keeps its lines and, while shut, holds the writer in Write.
class GatedConsole : public log::LineHandler {
 public:
  bool Format(const log::Record& r, std::string* out) const override {
    log::AppendJsonLine(out, r);
    return true;
  }
  void Handle(const log::Record& r) override {
    std::string line;
    Format(r, &line);
    Write(line);
  }
  void Write(std::string_view lines) override {
    std::unique_lock l(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(l, [&] { return open_; });
    text_.append(lines);
    cv_.notify_all();
  }
  void Shut() {
    std::lock_guard l(mu_);
    open_ = false;
  }
  void Open() {
    std::lock_guard l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Waits until the writer has entered Write n times in all.
  bool WaitEntered(int n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 30s, [&] { return entered_ >= n; });
  }
  // Waits until the text written holds needle.
  bool WaitText(const std::string& needle) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 30s, [&] { return text_.find(needle) != std::string::npos; });
  }
  std::string Text() {
    std::lock_guard l(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
  int entered_ = 0;
  std::string text_;
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  return out;
}

// The number after "key": in a JSON line, or -1.
int64_t Field(const std::string& line, const std::string& key) {
  const std::string k = "\"" + key + "\":";
  const size_t at = line.find(k);
  if (at == std::string::npos) return -1;
  return std::stoll(line.substr(at + k.size()));
}

std::vector<uint64_t> Ids(const std::vector<Entry>& entries) {
  std::vector<uint64_t> out;
  for (const auto& e : entries) out.push_back(e.ID);
  return out;
}

std::vector<uint64_t> Range(uint64_t from, uint64_t to) {
  std::vector<uint64_t> out;
  for (uint64_t i = from; i <= to; ++i) out.push_back(i);
  return out;
}

class WriterTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tb-logwriter-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    now_->store(Now());
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A buffer with its writer started, on the fake clock, with its error
  // output captured; its logger is log_, over console.
  std::shared_ptr<Buffer> NewBuffer(int capacity, std::shared_ptr<log::Handler> console) {
    Options o;
    o.clock = [now = now_] { return now->load(); };
    o.error_output = [this](std::string_view line) {
      std::lock_guard l(errors_mu_);
      errors_.emplace_back(line);
    };
    auto buf = Buffer::New(capacity, o);
    buf->StartWriter();
    log_ = log::Logger(buf->Handler(std::move(console)));
    return buf;
  }
  std::vector<std::string> Errors() {
    std::lock_guard l(errors_mu_);
    return errors_;
  }
  std::vector<uint64_t> FileIds(const std::string& path) {
    std::vector<uint64_t> ids;
    Error err = readSegment(path, [&](const Entry& e) { return ids.push_back(e.ID), Error(); });
    EXPECT_TRUE(err.ok()) << err.message();
    return ids;
  }

  std::string dir_;
  std::shared_ptr<std::atomic<SysTime>> now_ = std::make_shared<std::atomic<SysTime>>();
  std::mutex errors_mu_;
  std::vector<std::string> errors_;
  log::Logger log_;
};

// A pipe whose reading end nobody reads, made as small as the system allows.
struct StuckPipe {
  StuckPipe() {
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    (void)::fcntl(fds[1], F_SETPIPE_SZ, 4096);
  }
  ~StuckPipe() {
    if (fds[0] >= 0) ::close(fds[0]);
    if (fds[1] >= 0) ::close(fds[1]);
  }
  // Reads until a whole line holding needle has been read, or 30 seconds
  // pass.
  std::string ReadLineWith(const std::string& needle) {
    (void)::fcntl(fds[0], F_SETPIPE_SZ, 1 << 20);  // read from now on, in large pieces
    std::string got;
    const auto deadline = Clock::now() + 30s;
    char buf[65536];
    while (Clock::now() < deadline) {
      const size_t at = got.find(needle);
      if (at != std::string::npos && got.find('\n', at) != std::string::npos) break;
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }
  int fds[2] = {-1, -1};
};

TEST_F(WriterTest, AStuckConsoleNeverStallsLogging) {
  StuckPipe pipe;
  auto buf = NewBuffer(100000, log::NewConsoleHandler(log::ConsoleFormat::kJson, pipe.fds[1]));
  ASSERT_TRUE(buf->Keep(Keep{dir_, 0ns, 0}).ok());
  std::atomic<uint64_t> told{0}, last{0};
  std::atomic<bool> ordered{true};
  buf->Notify([&](const Entry& e) {
    ordered = ordered && e.ID == last + 1;
    last = e.ID;
    ++told;
  });
  // Four sessions log far more than the pipe and the queue hold together.
  constexpr int kThreads = 4, kEach = 10000;
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) log_.Info("upload", {log::Int("t", t), log::Int("i", i)});
    });
  }
  for (auto& t : threads) t.join();
  const auto took = Clock::now() - start;
  constexpr uint64_t kAll = kThreads * kEach;
  // Logging is not held up by the console: well within a bound that a
  // blocked write (forever) cannot meet, even under sanitizers.
  EXPECT_LT(took, 20s);
  // Numbering, memory and the listener stay current.
  EXPECT_EQ(told, kAll);
  EXPECT_TRUE(ordered);
  EXPECT_EQ(Ids(buf->After(kAll - 3, 100)), Range(kAll - 2, kAll));
  // Whatever did not fit was dropped and counted (checked against what
  // came out below).
  const uint64_t dropped = buf->Dropped();
  EXPECT_GT(dropped, 0u);

  // Once the console is read again the writer catches up and reports the
  // drops, in memory, to the listener, on the console and in the file.
  const auto lines = Lines(pipe.ReadLineWith("\"msg\":\"log_not_saved\""));
  ASSERT_FALSE(lines.empty());
  const std::string& report = lines.back();
  ASSERT_NE(report.find("\"msg\":\"log_not_saved\""), std::string::npos) << report;
  EXPECT_NE(report.find("\"level\":\"WARN\""), std::string::npos) << report;
  EXPECT_EQ(Field(report, "count"), static_cast<int64_t>(dropped));
  // Every console line before the report is a logged record, and the lines
  // of each session keep their order.
  std::map<int64_t, int64_t> next_i;
  for (size_t k = 0; k + 1 < lines.size(); ++k) {
    const int64_t t = Field(lines[k], "t"), i = Field(lines[k], "i");
    ASSERT_GE(t, 0) << lines[k];
    EXPECT_GE(i, next_i[t]);
    next_i[t] = i + 1;
  }
  EXPECT_EQ(lines.size() - 1 + dropped, kAll);
  const auto newest = buf->After(kAll, 10);
  ASSERT_EQ(newest.size(), 1u);
  EXPECT_EQ(newest[0].Event, "log_not_saved");
  EXPECT_EQ(newest[0].Int("count"), static_cast<int64_t>(dropped));
  EXPECT_EQ(told, kAll + 1);
  ASSERT_TRUE(buf->Close().ok());
  std::vector<uint64_t> ids;
  auto files = segments(dir_);
  ASSERT_TRUE(files.ok());
  for (const auto& path : files->paths) {
    for (uint64_t id : FileIds(path)) ids.push_back(id);
  }
  EXPECT_EQ(ids.size() + dropped, kAll + 1);
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  EXPECT_EQ(ids.back(), kAll + 1);
  EXPECT_TRUE(Errors().empty());
}

TEST_F(WriterTest, FileAndConsoleKeepTheOrderOfNumbers) {
  const std::string console_path = dir_ + "/console";
  const int fd = ::open(console_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  auto buf = NewBuffer(100000, log::NewConsoleHandler(log::ConsoleFormat::kJson, fd));
  ASSERT_TRUE(buf->Keep(Keep{dir_ + "/logs", 0ns, 0}).ok());
  constexpr int kThreads = 4, kEach = 2000;  // together below the queue's bound
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) log_.Info("e", {log::Int("k", t * kEach + i)});
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(buf->Close().ok());
  ::close(fd);
  constexpr uint64_t kAll = kThreads * kEach;
  EXPECT_EQ(buf->Dropped(), 0u);
  EXPECT_EQ(FileIds(dir_ + "/logs/" + segmentName(1)), Range(1, kAll));
  // The console has no numbers: map each line's key to its entry's number.
  std::map<int64_t, uint64_t> id_of;
  for (const auto& e : buf->After(0, 100000)) id_of[e.Int("k")] = e.ID;
  std::ifstream in(console_path);
  std::stringstream text;
  text << in.rdbuf();
  std::vector<uint64_t> console_ids;
  for (const auto& line : Lines(text.str())) console_ids.push_back(id_of.at(Field(line, "k")));
  EXPECT_EQ(console_ids, Range(1, kAll));
}

TEST_F(WriterTest, CloseWritesWhatWasQueued) {
  auto console = std::make_shared<GatedConsole>();
  auto buf = NewBuffer(1000, console);
  ASSERT_TRUE(buf->Keep(Keep{dir_, 0ns, 0}).ok());
  console->Shut();
  log_.Info("first");
  ASSERT_TRUE(console->WaitEntered(1));  // the writer is held in the console
  for (int i = 0; i < 50; ++i) log_.Info("queued", {log::Int("i", i)});
  auto closed = std::async(std::launch::async, [&] { return buf->Close(); });
  // Close waits for the writer rather than closing the file under it.
  EXPECT_EQ(closed.wait_for(50ms), std::future_status::timeout);
  console->Open();
  ASSERT_TRUE(closed.get().ok());
  EXPECT_EQ(FileIds(dir_ + "/" + segmentName(1)), Range(1, 51));
  const auto lines = Lines(console->Text());
  ASSERT_EQ(lines.size(), 51u);
  EXPECT_EQ(Field(lines.back(), "i"), 49);
  // Afterwards the thread that logs writes its own line.
  log_.Info("after");
  EXPECT_EQ(Lines(console->Text()).size(), 52u);
  EXPECT_EQ(FileIds(dir_ + "/" + segmentName(1)).size(), 51u);
}

TEST_F(WriterTest, CloseGivesUpOnAConsoleThatNeverDrains) {
  // The reading end is closed at the end, which frees the writer left behind
  // with an error (EPIPE); the writing end stays open for it.
  ::signal(SIGPIPE, SIG_IGN);
  StuckPipe pipe;
  const int left_open = std::exchange(pipe.fds[1], -1);
  auto buf = NewBuffer(1000, log::NewConsoleHandler(log::ConsoleFormat::kJson, left_open));
  for (int i = 0; i < 2000; ++i) log_.Info("e", {log::Int("i", i)});
  const auto start = Clock::now();
  Error err = buf->Close(200ms);
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_TRUE(err.Is(ErrorKind::kTimeout)) << err.message();
  const auto errors = Errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("tarnbay: the activity log could not be written: log writer did not finish"))
      << errors[0];
  // Later records are kept in memory and never wait for the console.
  for (int i = 0; i < 2000; ++i) log_.Info("late");
  EXPECT_EQ(buf->After(3999, 10).size(), 1u);
  EXPECT_EQ(buf->Recent(1, nullptr)[0].Event, "late");
  EXPECT_GE(buf->Dropped(), 2000u);
}

TEST_F(WriterTest, DropsAreReportedAtMostOnceAMinute) {
  auto console = std::make_shared<GatedConsole>();
  auto buf = NewBuffer(100000, console);
  // Holds the writer in the console with one record, then offers exactly
  // extra records more than the queue takes.
  int entered = 0;
  auto overflow = [&](int extra) {
    console->Shut();
    log_.Info("held");
    ASSERT_TRUE(console->WaitEntered(++entered));
    for (size_t i = 0; i + 1 < kQueueRecords + static_cast<size_t>(extra); ++i) log_.Info("e");
  };
  overflow(10);
  EXPECT_EQ(buf->Dropped(), 10u);
  console->Open();
  ASSERT_TRUE(console->WaitText("\"count\":10"));
  entered += 2;  // the rest of the queue and the report

  // More drops within the minute wait for it to pass.
  *now_ = now_->load() + 30s;
  overflow(5);
  EXPECT_EQ(buf->Dropped(), 15u);
  console->Open();
  ASSERT_TRUE(buf->TEST_WaitIdle(30s));  // caught up, and nothing reported
  EXPECT_EQ(buf->Recent(10, [](const Entry& e) { return e.Event == "log_not_saved"; }).size(), 1u);
  *now_ = now_->load() + 30s;
  log_.Info("marker");
  ASSERT_TRUE(console->WaitText("\"count\":5"));
  const auto lines = Lines(console->Text());
  std::vector<std::string> order;
  for (const auto& l : lines) {
    if (l.find("\"msg\":\"log_not_saved\"") != std::string::npos) order.push_back("report");
    if (l.find("\"msg\":\"marker\"") != std::string::npos) order.push_back("marker");
  }
  // The second report came only after the minute was up (the marker woke
  // the writer then), not when the writer first caught up.
  EXPECT_EQ(order, (std::vector<std::string>{"report", "marker", "report"}));
  const auto reports = buf->Recent(10, [](const Entry& e) { return e.Event == "log_not_saved"; });
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].Int("count"), 5);
  EXPECT_EQ(reports[0].Level, "WARN");
  EXPECT_EQ(reports[0].String("error"), "log writer fell behind");
  EXPECT_EQ(reports[1].Int("count"), 10);
}

}  // namespace
}  // namespace tb::logbuf
