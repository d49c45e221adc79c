// The log files behind the buffer: creation, loading, rotation, pruning,
// failures. Time-dependent rules run on a fake clock.
#include "logbuf/store.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include "log/log.h"
#include "logbuf/buffer.h"
#include "platform/random.h"

namespace tb::logbuf {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each test gets its own randomly named root under the temp folder; dir_ lies two levels below it
// and is not created here, so Keep has to make it. now_ and errors_ are shared pointers so the
// lambdas handed to the buffer see the values the test sets later.
class StoreTest : public testing::Test {
 protected:
  void SetUp() override {
    const fs::path root = fs::temp_directory_path() / ("tb-logbuf-" + platform::RandomHex(8).value());
    // create_directory returns false when the name already exists, so a clash fails the test
    // instead of reusing an earlier run's files.
    ASSERT_TRUE(fs::create_directory(root));
    root_ = root.string();
    dir_ = root_ + "/data/logs";
    *now_ = Now();
  }
  void TearDown() override {
    // The logger keeps the buffer and its open file; Windows removes an open
    // file only once it is closed.
    log_ = log::Logger();
    // Runs after the logger is reset, so no file under root_ is still held open.
    fs::remove_all(root_);
  }

  // A buffer on the fake clock whose error output is captured.
  std::shared_ptr<Buffer> NewBuffer(int capacity) {
    Options o;
    // The clock reads *now_ on every call, so advancing *now_ in a test is what drives rotation
    // and pruning by time.
    o.clock = [now = now_] { return *now; };
    o.error_output = [errors = errors_](std::string_view line) { errors->emplace_back(line); };
    auto buf = Buffer::New(capacity, o);
    // The next handler admits INFO and above and prints nothing.
    struct Admit : log::Handler {
      void Handle(const log::Record&) override {}
    };
    // Replacing log_ releases any logger and buffer from an earlier call.
    log_ = log::Logger(buf->Handler(std::make_shared<Admit>()));
    return buf;
  }
  void LogN(int n, const std::string& filler = "") {
    // Each iteration logs one INFO entry, so entry numbers advance by exactly one per iteration.
    for (int i = 0; i < n; ++i) log_.Info("e", {log::Str("filler", filler)});
  }
  std::string Seg(uint64_t n) const { return dir_ + "/" + segmentName(n); }

  // Writes a log file with entries numbered from..to.
  void WriteSegment(uint64_t n, uint64_t from, uint64_t to, const std::string& extra = "") {
    fs::create_directories(dir_);
    // Opened for appending, so a second call with the same n adds lines after whatever is already
    // there.
    std::ofstream out(Seg(n), std::ios::app);
    for (uint64_t id = from; id <= to; ++id) {
      Entry e;
      e.ID = id;
      // Entries carry the fake current time; a file's age for pruning is set separately through
      // SetMTime.
      e.Time = Timestamp{*now_, 0};
      e.Level = "INFO";
      e.Event = "old";
      out << ToJson(e) << "\n";
    }
    // extra is written as given, with no newline added, so a test can end a file on an
    // unterminated line.
    out << extra;
  }
  static std::vector<uint64_t> FileIds(const std::string& path) {
    std::vector<uint64_t> ids;
    // The comma expression records the number and then returns an empty Error, which lets reading
    // go on to the next entry.
    Error err = readSegment(path, [&](const Entry& e) { return ids.push_back(e.ID), Error(); });
    EXPECT_TRUE(err.ok()) << err.message();
    return ids;
  }
  static std::vector<uint64_t> Ids(const std::vector<Entry>& entries) {
    std::vector<uint64_t> out;
    for (const auto& e : entries) out.push_back(e.ID);
    return out;
  }
  static std::vector<uint64_t> Range(uint64_t from, uint64_t to) {
    std::vector<uint64_t> out;
    for (uint64_t i = from; i <= to; ++i) out.push_back(i);
    return out;
  }
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& d : fs::directory_iterator(dir_)) names.push_back(d.path().filename().string());
    // directory_iterator gives no fixed order, so names are sorted before comparison.
    std::sort(names.begin(), names.end());
    return names;
  }
  static void SetMTime(const std::string& path, SysTime t) {
    std::error_code ec;
    // The error_code overload reports a failure through the assertion instead of throwing.
    fs::last_write_time(path, std::chrono::file_clock::from_sys(t), ec);
    ASSERT_FALSE(ec) << ec.message();
  }
  // With the defaults of 0ns and 0 bytes, nothing is pruned by age or by size.
  Keep Settings(std::chrono::nanoseconds age = 0ns, int64_t bytes = 0) const { return Keep{dir_, age, bytes}; }

  std::string root_, dir_;
  std::shared_ptr<SysTime> now_ = std::make_shared<SysTime>();
  std::shared_ptr<std::vector<std::string>> errors_ = std::make_shared<std::vector<std::string>>();
  log::Logger log_;
};

TEST_F(StoreTest, NamesAndListing) {
  // Numbers are zero-padded to eight digits, and wider numbers are written in full.
  EXPECT_EQ(segmentName(1), "events-00000001.jsonl");
  EXPECT_EQ(segmentName(123456789), "events-123456789.jsonl");
  fs::create_directories(dir_);
  // By the expected result, only the names for 2, 7 and 10 (with its "-x" suffix) are listed. The
  // empty number, the letter prefix, the ".json" ending, the other name and the 22-digit number,
  // which overflows 64 bits, are all ignored.
  for (const char* name : {"events-00000002.jsonl", "events-7.jsonl", "events-00000010-x.jsonl", "events-.jsonl",
                           "events-x1.jsonl", "events-00000003.json", "other.jsonl", "events-9999999999999999999999.jsonl"}) {
    std::ofstream(dir_ + "/" + name) << "";
  }
  auto list = segments(dir_);
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->highest, 10u);
  // The paths are in string order, so "-7" comes after "-00000010-x".
  EXPECT_EQ(list->paths, (std::vector<std::string>{dir_ + "/events-00000002.jsonl", dir_ + "/events-00000010-x.jsonl",
                                                   dir_ + "/events-7.jsonl"}));
  // A folder that does not exist is reported as kNotFound rather than as an empty listing.
  EXPECT_TRUE(segments(root_ + "/missing").error().Is(ErrorKind::kNotFound));
}

TEST_F(StoreTest, FirstStartCreatesTheFolderAndTheFirstFile) {
  auto buf = NewBuffer(100);
  LogN(2);  // logged before saving was on: written when it starts
  ASSERT_TRUE(buf->Keep(Settings()).ok());
  LogN(3);
  // The two early entries and the three later ones all land in the first file.
  EXPECT_EQ(Files(), (std::vector<std::string>{"events-00000001.jsonl"}));
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  // Only the permission bits are compared: the folder must be 0700 and the file 0600.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(Seg(1).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
  std::ifstream in(Seg(1));
  std::stringstream got;
  got << in.rdbuf();
  std::string want;
  // The file must match the in-memory entries byte for byte, one ToJson line per entry.
  for (const auto& e : buf->After(0, 100)) want += ToJson(e) + "\n";
  EXPECT_EQ(got.str(), want);
  EXPECT_EQ(FileIds(Seg(1)), Range(1, 5));
  EXPECT_TRUE(buf->Close().ok());
  LogN(1);
  // After Close, entry 6 still reaches memory but not the file.
  EXPECT_EQ(FileIds(Seg(1)), Range(1, 5));
  EXPECT_EQ(Ids(buf->After(0, 100)), Range(1, 6));
}

TEST_F(StoreTest, LoadsTheNewestFilesAndNumbersOn) {
  // Seven files hold entries 1..7000, a thousand each.
  for (uint64_t n = 1; n <= 7; ++n) WriteSegment(n, (n - 1) * 1000 + 1, n * 1000);
  auto buf = NewBuffer(5000);
  int told = 0;
  buf->Notify([&](const Entry&) { ++told; });
  ASSERT_TRUE(buf->Keep(Settings()).ok());
  EXPECT_EQ(told, 0);  // loaded entries reach no listener
  // A capacity of 5000 keeps only the newest five files' worth, 2001..7000.
  EXPECT_EQ(Ids(buf->After(0, 10000)), Range(2001, 7000));
  LogN(2);
  // New entries go into a new file 8 rather than being appended to file 7.
  EXPECT_EQ(FileIds(Seg(8)), Range(7001, 7002));
  EXPECT_EQ(Ids(buf->After(7000, 10)), Range(7001, 7002));
  // The export walks every file on disk, including the earlier run's.
  uint64_t count = 0, last = 0;
  ASSERT_TRUE(buf->Each([&](const Entry& e) {
                   EXPECT_GT(e.ID, last);
                   last = e.ID;
                   return ++count, Error();
                 }).ok());
  // 7002 entries in ascending order, including the 2000 that are no longer in memory.
  EXPECT_EQ(count, 7002u);
}

TEST_F(StoreTest, OverlappingFilesAreRenumberedInMemoryOnly) {
  WriteSegment(1, 1, 100);
  // File 2 repeats numbers 1..50, which show up in memory as 101..150.
  WriteSegment(2, 1, 50);
  auto buf = NewBuffer(5000);
  ASSERT_TRUE(buf->Keep(Settings()).ok());
  EXPECT_EQ(Ids(buf->After(0, 10000)), Range(1, 150));
  EXPECT_EQ(FileIds(Seg(2)), Range(1, 50));
  EXPECT_TRUE(FileIds(Seg(3)).empty());  // nothing loaded is written again
  LogN(1);
  // The next entry is numbered 151, one past the renumbered maximum.
  EXPECT_EQ(FileIds(Seg(3)), Range(151, 151));
}

TEST_F(StoreTest, DamagedLinesAreSkipped) {
  // Of the extra lines, only id 7 survives: the cut-off id 3, the blank line, id 4 with an empty
  // event, id 5 with no event and the non-JSON line are all dropped. The last line is read even
  // though it has no final newline.
  WriteSegment(1, 1, 2,
               "{\"id\":3,\"time\":\"broken\n"
               "\n"
               "{\"id\":4,\"time\":\"2026-03-02T13:05:09Z\",\"level\":\"INFO\",\"event\":\"\"}\n"
               "{\"id\":5,\"time\":\"2026-03-02T13:05:09Z\",\"level\":\"INFO\"}\n"
               "not json at all\n"
               "{\"id\":7,\"time\":\"2026-03-02T13:05:09Z\",\"level\":\"INFO\",\"event\":\"last\"}");
  auto buf = NewBuffer(100);
  ASSERT_TRUE(buf->Keep(Settings()).ok());
  EXPECT_EQ(Ids(buf->After(0, 100)), (std::vector<uint64_t>{1, 2, 7}));
}

TEST_F(StoreTest, OtherKindsOfFilesUnderLogNamesDoNotStall) {
  WriteSegment(1, 1, 2);
#ifndef _WIN32
  // A named pipe would block on open until some writer appears, so the test checks that loading
  // does not hang on it.
  ASSERT_EQ(::mkfifo(Seg(2).c_str(), 0600), 0);
#else
  std::ofstream(Seg(2)) << "";  // Windows has no named pipes in folders
#endif
  fs::create_directory(Seg(3));
  auto buf = NewBuffer(100);
  ASSERT_TRUE(buf->Keep(Settings()).ok());
  EXPECT_EQ(Ids(buf->After(0, 100)), Range(1, 2));
  LogN(1);
  // The folder named for file 3 counts toward the highest number, so the next file is 4.
  EXPECT_EQ(FileIds(Seg(4)), Range(3, 3));
  EXPECT_FALSE(fs::exists(Seg(2)));  // empty, so pruned once loading was done
  std::vector<uint64_t> seen;
  Error err = buf->Each([&](const Entry& e) { return seen.push_back(e.ID), Error(); });
  EXPECT_FALSE(err.ok());
  // Each yields file 1's entries and then stops with an error that names the folder.
  EXPECT_NE(err.message().find(Seg(3) + ": not a regular file"), std::string::npos) << err.message();
  EXPECT_EQ(seen, Range(1, 2));
}

TEST_F(StoreTest, OverlongLineEndsTheFile) {
  // The second call appends entry 3 after the overlong line in the same file.
  WriteSegment(1, 1, 2, std::string(kMaxLine + 10, 'x') + "\n");
  WriteSegment(1, 3, 3);
  auto buf = NewBuffer(100);
  ASSERT_TRUE(buf->Keep(Settings()).ok());
  EXPECT_EQ(Ids(buf->After(0, 100)), Range(1, 2));  // loading uses what came before
  std::vector<uint64_t> seen;
  Error err = buf->Each([&](const Entry& e) { return seen.push_back(e.ID), Error(); });
  // Each stops at the long line and never reaches entry 3.
  EXPECT_TRUE(err.Is(ErrorKind::kTooLarge));
  EXPECT_NE(err.message().find("token too long"), std::string::npos);
  EXPECT_EQ(seen, Range(1, 2));
  // A line just under the limit is read.
  Entry big;
  big.ID = 9;
  big.Event = "big";
  big.Time = Timestamp{*now_, 0};
  std::string line = ToJson(big);
  // The first ToJson measures the line without attributes; the filler leaves 20 bytes of room for
  // the attribute's key and quotes, and the next assertion checks that the result fits.
  big.Attrs = Attrs::FromLogged({log::Str("x", std::string(kMaxLine - line.size() - 20, 'y'))});
  line = ToJson(big);
  ASSERT_LT(line.size() + 1, kMaxLine);
  std::ofstream(Seg(5)) << line << "\n";
  EXPECT_EQ(FileIds(Seg(5)), (std::vector<uint64_t>{9}));
}

TEST_F(StoreTest, RotatesBySizeAndByAge) {
  auto buf = NewBuffer(1000);
  ASSERT_TRUE(buf->Keep(Settings()).ok());
  const std::string filler(10 * 1024, 'z');
  int logged = 0;
  // The entry that takes file 1 past kRotateBytes is still written to file 1, so rotation happens
  // before the next entry is written.
  while (fs::file_size(Seg(1)) < static_cast<uintmax_t>(kRotateBytes)) {
    LogN(1, filler);
    ++logged;
  }
  EXPECT_FALSE(fs::exists(Seg(2)));
  LogN(1, filler);
  EXPECT_EQ(FileIds(Seg(2)), Range(logged + 1, logged + 1));
  // File 1 overshoots the limit by at most one entry plus about 200 bytes.
  EXPECT_LT(fs::file_size(Seg(1)), static_cast<uintmax_t>(kRotateBytes) + filler.size() + 200);

  *now_ += 23h + 59min;
  LogN(1);
  EXPECT_FALSE(fs::exists(Seg(3)));
  *now_ += 1min;
  LogN(1);
  EXPECT_EQ(FileIds(Seg(3)), Range(logged + 3, logged + 3));
}

TEST_F(StoreTest, PrunesByAgeAndRemovesEmptyFiles) {
  WriteSegment(1, 1, 10);
  WriteSegment(2, 11, 20);
  WriteSegment(3, 21, 30);
  std::ofstream(Seg(4)) << "";
  // File 1 is 31 days old and file 2 is 29 days old.
  SetMTime(Seg(1), *now_ - 31 * 24h);
  SetMTime(Seg(2), *now_ - 29 * 24h);
  auto buf = NewBuffer(100);
  ASSERT_TRUE(buf->Keep(Settings(0ns)).ok());
  // No age limit: only the empty file goes.
  EXPECT_EQ(Files(), (std::vector<std::string>{segmentName(1), segmentName(2), segmentName(3), segmentName(5)}));
  // Changing only the limit prunes at once and keeps the same current file.
  ASSERT_TRUE(buf->Keep(Settings(30 * 24h)).ok());
  // A 30-day limit removes file 1 at 31 days and keeps file 2 at 29 days.
  EXPECT_EQ(Files(), (std::vector<std::string>{segmentName(2), segmentName(3), segmentName(5)}));
  LogN(1);
  EXPECT_EQ(FileIds(Seg(5)), Range(31, 31));
  // While writing, pruning runs once an hour.
  SetMTime(Seg(2), *now_ - 31 * 24h);
  *now_ += 59min;
  LogN(1);
  // Only 59 minutes have passed since the last pruning, so file 2 survives.
  EXPECT_TRUE(fs::exists(Seg(2)));
  *now_ += 1min;
  LogN(1);
  EXPECT_FALSE(fs::exists(Seg(2)));
  // The current file is never removed, however old.
  SetMTime(Seg(5), *now_ - 400 * 24h);
  ASSERT_TRUE(buf->Keep(Settings(24h)).ok());
  // File 3 is only hours old on the fake clock, so it stays under the 24h limit.
  EXPECT_EQ(Files(), (std::vector<std::string>{segmentName(3), segmentName(5)}));
  EXPECT_EQ(FileIds(Seg(5)), Range(31, 33));
}

TEST_F(StoreTest, PrunesOldestFilesBySize) {
  WriteSegment(1, 1, 10);
  WriteSegment(2, 11, 20);
  WriteSegment(3, 21, 30);
  // The limit equals files 2 and 3 exactly; with the empty file 4 added, only file 1 has to go.
  const auto newest_two = static_cast<int64_t>(fs::file_size(Seg(2)) + fs::file_size(Seg(3)));
  auto buf = NewBuffer(100);
  // Files 1..3 plus the empty current file 4: the oldest goes until the
  // total fits.
  ASSERT_TRUE(buf->Keep(Settings(0ns, newest_two)).ok());
  EXPECT_EQ(Files(), (std::vector<std::string>{segmentName(2), segmentName(3), segmentName(4)}));
  // Entries 31..50, each with a 200-byte filler, go into file 4.
  LogN(20, std::string(200, 'q'));
  // A limit smaller than the current file alone: everything else goes, the
  // current file stays.
  ASSERT_TRUE(buf->Keep(Settings(0ns, 1)).ok());
  EXPECT_EQ(Files(), (std::vector<std::string>{segmentName(4)}));
  EXPECT_EQ(FileIds(Seg(4)), Range(31, 50));
}

TEST_F(StoreTest, SavingOffAndOnWritesWhatWasLoggedBetween) {
  auto buf = NewBuffer(100);
  ASSERT_TRUE(buf->Keep(Settings()).ok());
  LogN(2);
  // Keep{} has an empty folder, which turns saving off.
  ASSERT_TRUE(buf->Keep(Keep{}).ok());
  LogN(3);
  EXPECT_EQ(FileIds(Seg(1)), Range(1, 2));
  ASSERT_TRUE(buf->Keep(Settings()).ok());
  // The three entries logged while saving was off go into a new file 2, not into file 1.
  EXPECT_EQ(FileIds(Seg(2)), Range(3, 5));
  LogN(1);
  EXPECT_EQ(FileIds(Seg(2)), Range(3, 6));
  // Another folder: a new file there, nothing written twice.
  const std::string other = root_ + "/other";
  ASSERT_TRUE(buf->Keep(Keep{other, 0ns, 0}).ok());
  LogN(1);
  // Numbering of files starts again at 1 in the new folder, which receives only entry 7.
  EXPECT_EQ(FileIds(other + "/" + segmentName(1)), Range(7, 7));
  EXPECT_EQ(FileIds(Seg(1)), Range(1, 2));
  EXPECT_EQ(FileIds(Seg(2)), Range(3, 6));
}

TEST_F(StoreTest, WriteFailuresAreReportedOnceAMinute) {
  auto buf = NewBuffer(100);
  ASSERT_TRUE(buf->Keep(Settings()).ok());
  LogN(1);
  // The next file cannot be opened: a folder has taken its name.
  fs::create_directory(Seg(2));
  *now_ += 24h;
  LogN(1);
  ASSERT_EQ(errors_->size(), 1u);
  EXPECT_TRUE((*errors_)[0].starts_with("tarnbay: the activity log could not be written: open " + Seg(2) + ": "))
      << (*errors_)[0];
  EXPECT_TRUE((*errors_)[0].ends_with("\n"));
  *now_ += 59s;
  LogN(3);
  EXPECT_EQ(errors_->size(), 1u);
  *now_ += 1s;
  LogN(1);
  EXPECT_EQ(errors_->size(), 2u);
  // Every entry stays in memory, and the old file got no more lines.
  EXPECT_EQ(Ids(buf->After(0, 100)), Range(1, 6));
  EXPECT_EQ(FileIds(Seg(1)), Range(1, 1));
  // Once the name is free again the next entry goes to the new file.
  fs::remove(Seg(2));
  // The open is tried again on the next entry and now succeeds.
  LogN(1);
  EXPECT_EQ(FileIds(Seg(2)), Range(7, 7));
}

TEST_F(StoreTest, KeepFailsOnAFolderThatCannotBeMade) {
  fs::create_directories(root_ + "/data");
  // A regular file sits at dir_, so the folder cannot be created and the error names the path.
  std::ofstream(dir_) << "a file where the folder should be";
  auto buf = NewBuffer(100);
  Error err = buf->Keep(Settings());
  EXPECT_FALSE(err.ok());
  EXPECT_NE(err.message().find(dir_), std::string::npos);
  LogN(2);
  std::vector<uint64_t> seen;
  ASSERT_TRUE(buf->Each([&](const Entry& e) { return seen.push_back(e.ID), Error(); }).ok());
  // Entries are still kept in memory, and Each returns them without an error.
  EXPECT_EQ(seen, Range(1, 2));
}

TEST_F(StoreTest, ExportSkipsAFileRemovedMeanwhile) {
  WriteSegment(1, 1, 2);
  WriteSegment(2, 3, 4);
  WriteSegment(3, 5, 6);
  auto buf = NewBuffer(100);
  ASSERT_TRUE(buf->Keep(Settings()).ok());
  std::vector<uint64_t> seen;
  ASSERT_TRUE(buf->Each([&](const Entry& e) {
                   // Removing file 2 during the callback for entry 1 makes Each skip 3 and 4
                   // without failing and go on to file 3.
                   if (e.ID == 1) fs::remove(Seg(2));
                   return seen.push_back(e.ID), Error();
                 }).ok());
  EXPECT_EQ(seen, (std::vector<uint64_t>{1, 2, 5, 6}));
}

TEST_F(StoreTest, ConcurrentLoggingKeepsFileOrder) {
  auto buf = NewBuffer(100000);
  ASSERT_TRUE(buf->Keep(Settings()).ok());
  std::vector<std::thread> threads;
  // Four threads log 1500 entries each, and the file must hold 1..6000 in order, so lines are
  // written in the order of their numbers.
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { LogN(1500); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(FileIds(Seg(1)), Range(1, 6000));
}

}  // namespace
}  // namespace tb::logbuf
