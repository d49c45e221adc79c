// Process figures from /proc/self (Linux).
#include "platform/procstats.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace tb::platform {

namespace {

// An unopenable file gives an empty string, which the parsers below treat as holding no values.
std::string slurp(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Succeeds only when all of s is one decimal integer; empty text, trailing characters or overflow
// fail.
bool number(std::string_view s, int64_t* out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size();
}

// The fields of /proc/self/stat after the command name, which may hold
// blanks and parentheses of its own: the first is field 3 ("state").
std::vector<std::string_view> statFields(std::string_view stat) {
  std::vector<std::string_view> out;
  // The last ')' is taken so a command name like "a) b" cannot shift the fields.
  size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return out;
  std::string_view rest = stat.substr(close + 1);
  while (!rest.empty()) {
    size_t start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    size_t end = rest.find_first_of(" \n");
    out.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  return out;
}

// The system's boot time in seconds since 1970 ("btime" of /proc/stat).
int64_t bootTime() {
  const std::string s = slurp("/proc/stat");
  // Searching for "\nbtime " skips a match on the first line; at += 7 steps past that prefix to
  // the number.
  size_t at = s.find("\nbtime ");
  if (at == std::string::npos) return -1;
  at += 7;
  size_t end = s.find('\n', at);
  int64_t v = -1;
  return number(std::string_view(s).substr(at, end == std::string::npos ? std::string::npos : end - at), &v) ? v : -1;
}

int64_t openFds() {
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  int64_t n = 0;
  while (const dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  // The opendir descriptor appears in its own listing, so one is taken off; "." and ".." are
  // skipped by the leading-dot test.
  return n - 1;  // the listing's own descriptor
}

}  // namespace

ProcStats ReadProcStats() {
  ProcStats ps;
  // Ticks per second convert utime, stime and starttime; the page size turns rss from pages into
  // bytes.
  const long tick = sysconf(_SC_CLK_TCK);
  const long page = sysconf(_SC_PAGESIZE);
  const std::string stat = slurp("/proc/self/stat");
  const std::vector<std::string_view> f = statFields(stat);
  // Field n of the stat line is f[n - 3].
  auto field = [&](size_t n, int64_t* v) { return f.size() > n - 3 && number(f[n - 3], v); };
  int64_t utime = 0;
  int64_t stime = 0;
  int64_t v = 0;
  if (tick > 0 && field(14, &utime) && field(15, &stime)) ps.CPUSeconds = static_cast<double>(utime + stime) / tick;
  if (field(20, &v)) ps.Threads = v;
  // starttime counts ticks since boot: boot 1000, v 500 and 100 ticks per second give 1005.
  if (int64_t boot = bootTime(); tick > 0 && boot >= 0 && field(22, &v)) {
    ps.StartTimeUnix = static_cast<double>(boot) + static_cast<double>(v) / tick;
  }
  if (field(23, &v)) ps.VirtualBytes = v;
  if (page > 0 && field(24, &v)) ps.ResidentBytes = v * page;
  ps.OpenFds = openFds();
  rlimit rl{};
  // An unlimited descriptor limit leaves MaxFds as constructed.
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) ps.MaxFds = static_cast<int64_t>(rl.rlim_cur);
  return ps;
}

}  // namespace tb::platform
