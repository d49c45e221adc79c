/*
 * Formats folder entries as LIST, NLST and MLSD lines, and converts between time points and the
 * 14-digit FTP time text. ToCivil splits a time into UTC calendar fields that ListLine and FtpTime
 * share, and ParseFtpTime is FtpTime's inverse, with an optional fraction. FileSystem::OpenDir's
 * default also lives here: it reads a folder once through ReadDir and wraps the vector in
 * wholeDir, which hands out slices of it until it is used up.
 */
#include "ftpd/engine/listing.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <memory>

namespace tb::ftpd::engine {
namespace {

using namespace std::chrono;

struct Civil {
  int year;
  unsigned month, day, hour, min, sec;
};

// floor, not truncation, so a time before 1970 lands on the earlier day with a non-negative
// remainder: one second before the epoch gives day 1969-12-31 and a remainder of 86399, which is
// 23:59:59.
Civil ToCivil(SysTime t) {
  auto days = floor<std::chrono::days>(t);
  year_month_day ymd{days};
  auto rest = duration_cast<seconds>(t - days).count();
  return {static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
          static_cast<unsigned>(rest / 3600), static_cast<unsigned>(rest / 60 % 60), static_cast<unsigned>(rest % 60)};
}

// Bit i is tested by shifting 0400 right by i: i=0 tests owner read and i=8 tests 01, so mode 0644
// gives "-rw-r--r--". Bits above 0777 are not shown.
std::string ModeString(const FileInfo& fi) {
  std::string s = fi.is_dir ? "d" : "-";
  const char* rwx = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) s += (fi.mode & (0400u >> i)) ? rwx[i] : '-';
  return s;
}

}  // namespace

std::string ListLine(const FileInfo& fi, SysTime now) {
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  Civil c = ToCivil(fi.mtime);
  char when[32];
  auto six_months = hours(24 * 182);
  const char* mon = kMonths[(c.month - 1) % 12];
  // Within 182 days either side of now, the line shows the hour and minute ("Mon DD HH:MM");
  // otherwise it shows the year after two spaces ("Mon DD  YYYY").
  if (fi.mtime > now - six_months && fi.mtime < now + six_months) {
    std::snprintf(when, sizeof when, "%s %2u %02u:%02u", mon, c.day, c.hour, c.min);
  } else {
    std::snprintf(when, sizeof when, "%s %2u  %d", mon, c.day, c.year);
  }
  char head[96];
  // The size is right-aligned in 12 columns, and the link count, owner and group are fixed. The
  // name is added after snprintf, so head's 96 bytes never cut a long name.
  std::snprintf(head, sizeof head, "%s 1 ftp ftp %12lld %s ", ModeString(fi).c_str(),
                static_cast<long long>(fi.size), when);
  return head + fi.name;
}

// The mode goes out as four octal digits masked to 07777, so 0755 gives "0755". The perm fact
// depends only on whether the entry is a folder, not on the mode bits. A space separates the facts
// from the name.
std::string FactsLine(const FileInfo& fi) {
  char mode[16];
  std::snprintf(mode, sizeof mode, "%04o", fi.mode & 07777);
  std::string s = fi.is_dir ? "type=dir;" : "type=file;size=" + std::to_string(fi.size) + ";";
  s += "modify=" + FtpTime(fi.mtime) + ";";
  s += fi.is_dir ? "perm=cdeflmp;" : "perm=adfrw;";
  s += "unix.mode=" + std::string(mode) + "; ";
  return s + fi.name;
}

// prefix is used only for names; kLong leaves the switch and falls through to ListLine.
std::string EntryLine(const FileInfo& fi, ListFormat format, std::string_view prefix, SysTime now) {
  switch (format) {
    case ListFormat::kNames: return std::string(prefix) + fi.name;
    case ListFormat::kFacts: return FactsLine(fi);
    case ListFormat::kLong: break;
  }
  return ListLine(fi, now);
}

// std::string's < compares bytes, so "B" sorts before "a". Only the given batch is sorted, so
// entries of different batches are not ordered against each other.
void SortByName(std::vector<FileInfo>* batch) {
  std::sort(batch->begin(), batch->end(), [](const FileInfo& a, const FileInfo& b) { return a.name < b.name; });
}

namespace {

// A folder read whole by ReadDir, handed out in batches.
class wholeDir final : public DirReader {
 public:
  explicit wholeDir(std::vector<FileInfo> entries) : entries_(std::move(entries)) {}
  Result<std::vector<FileInfo>> Next(size_t max) override {
    // A max of 0 is treated as 1. At the end n is 0 and the empty result marks the end: 600
    // entries with max 256 give 256, 256, 88, then 0.
    const size_t n = std::min(std::max<size_t>(max, 1), entries_.size() - pos_);
    // Entries are moved out, so each one is handed out only once.
    std::vector<FileInfo> out(std::make_move_iterator(entries_.begin() + static_cast<ptrdiff_t>(pos_)),
                              std::make_move_iterator(entries_.begin() + static_cast<ptrdiff_t>(pos_ + n)));
    pos_ += n;
    return out;
  }

 private:
  std::vector<FileInfo> entries_;
  size_t pos_ = 0;
};

}  // namespace

// ReadDir's error is returned unchanged, so OpenDir refuses exactly what ReadDir refuses.
Result<std::unique_ptr<DirReader>> FileSystem::OpenDir(const std::string& path) {
  auto entries = ReadDir(path);
  if (!entries.ok()) return entries.error();
  return std::unique_ptr<DirReader>(new wholeDir(std::move(*entries)));
}

// Any fraction of a second is dropped.
std::string FtpTime(SysTime t) {
  Civil c = ToCivil(t);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02u%02u%02u%02u%02u", c.year, c.month, c.day, c.hour, c.min, c.sec);
  return buf;
}

std::optional<SysTime> ParseFtpTime(std::string_view s) {
  if (s.size() < 14) return std::nullopt;
  auto num = [&](size_t at, size_t len) -> std::optional<int> {
    int v = 0;
    auto [p, ec] = std::from_chars(s.data() + at, s.data() + at + len, v);
    if (ec != std::errc() || p != s.data() + at + len) return std::nullopt;
    return v;
  };
  // Every one of the first 14 characters must be a digit, checked before num runs, so a '-' that
  // from_chars would take as a sign is refused here.
  for (size_t i = 0; i < 14; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
  }
  int64_t nanos = 0;
  if (s.size() > 14) {
    // The fraction is '.' and then 1 to 9 digits (24 characters at most). Digit k is weighted
    // 10^(8-k) ns, so ".5" gives 500000000 and ".123" gives 123000000.
    if (s[14] != '.' || s.size() == 15 || s.size() > 24) return std::nullopt;
    int64_t scale = 100000000;
    for (size_t i = 15; i < s.size(); ++i, scale /= 10) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      nanos += (s[i] - '0') * scale;
    }
  }
  auto y = num(0, 4), mo = num(4, 2), d = num(6, 2), h = num(8, 2), mi = num(10, 2), se = num(12, 2);
  if (!y || !mo || !d || !h || !mi || !se) return std::nullopt;
  year_month_day ymd{year(*y), month(static_cast<unsigned>(*mo)), day(static_cast<unsigned>(*d))};
  // ymd.ok() refuses dates such as month 13 or February 30. A seconds field of 60 is accepted and
  // added as 60 seconds, which rolls over into the next minute.
  if (!ymd.ok() || *h > 23 || *mi > 59 || *se > 60) return std::nullopt;
  // Counted in seconds first: a time stamp holds nanoseconds and cannot
  // reach the years before 1678 or after 2261 that the text can name.
  const seconds secs = sys_days(ymd).time_since_epoch() + hours(*h) + minutes(*mi) + seconds(*se);
  // The limit stays one second below the largest time stamp, so adding the fraction of under a
  // second cannot overflow, on either side of the epoch.
  constexpr seconds kLimit = duration_cast<seconds>(SysTime::duration::max()) - seconds(1);
  if (secs > kLimit || secs < -kLimit) return std::nullopt;
  SysTime t = SysTime(duration_cast<nanoseconds>(secs)) + nanoseconds(nanos);
  return t;
}

}  // namespace tb::ftpd::engine
