// Cost of logging one event through the program's whole chain (activity
// log buffer, log file, JSON line to /dev/null), written on the thread that
// logs or by the writer thread, and with the writer when standard output is
// a pipe nobody reads; of After on a full buffer, and of streaming the log
// files for an export.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>

#include "log/console.h"
#include "log/log.h"
#include "logbuf/buffer.h"

// Counts heap allocations, to show what one event costs in allocations.
static std::atomic<uint64_t> g_allocs{0};
void* operator new(size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace tb::logbuf {
namespace {

namespace fs = std::filesystem;

std::string TempDir() {
  char tmpl[] = "/tmp/tb-logbuf-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) std::abort();
  return tmpl;
}

// The parts of the chain switched on. kWhole writes on the thread that
// logs; kWholeWriter hands the file and console lines to the writer thread;
// kStuckConsole does too, with a console nobody reads.
enum Parts { kBufferOnly = 0, kWithConsole = 1, kWhole = 2, kWholeWriter = 3, kStuckConsole = 4 };

struct Admit : log::Handler {
  void Handle(const log::Record&) override {}
};

struct Chain {
  explicit Chain(Parts parts) {
    dir = TempDir();
    null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (parts == kStuckConsole) {
      // The writing end stays open for the writer left behind at Close; the
      // reading end is closed then, which frees it with EPIPE.
      ::signal(SIGPIPE, SIG_IGN);
      int p[2];
      if (::pipe2(p, O_CLOEXEC) != 0) std::abort();
      (void)::fcntl(p[1], F_SETPIPE_SZ, 4096);
      stuck_read = p[0];
      null_fd = p[1];
    }
    buf = Buffer::New(5000);
    buf->SetCapacity(5000);
    if (parts >= kWholeWriter) buf->StartWriter();
    if (parts >= kWhole && !buf->Keep(Keep{dir + "/logs", std::chrono::hours(24 * 30), int64_t{1} << 30}).ok()) {
      std::abort();
    }
    std::shared_ptr<log::Handler> console = std::make_shared<Admit>();
    if (parts != kBufferOnly) console = log::NewConsoleHandler(log::ConsoleFormat::kJson, null_fd);
    log = log::Logger(buf->Handler(console))
              .With({log::Str("proto", "sftp"), log::Str("remote", "192.0.2.10:51234"), log::Str("user", "alice")});
  }
  ~Chain() {
    (void)buf->Close(std::chrono::milliseconds(100));
    if (stuck_read >= 0) {
      ::close(stuck_read);
    } else {
      ::close(null_fd);
    }
    fs::remove_all(dir);
  }
  std::string dir;
  int null_fd = -1;
  int stuck_read = -1;
  std::shared_ptr<Buffer> buf;
  log::Logger log;
};

Chain* g_chain = nullptr;

std::pair<int64_t, int64_t> CpuNs(int who) {
  rusage ru{};
  ::getrusage(who, &ru);
  auto ns = [](const timeval& tv) { return int64_t{tv.tv_sec} * 1'000'000'000 + int64_t{tv.tv_usec} * 1000; };
  return {ns(ru.ru_utime), ns(ru.ru_stime)};
}
std::pair<int64_t, int64_t> ThreadCpuNs() { return CpuNs(RUSAGE_THREAD); }

// One "upload" event as the file system logs it, from 1 or 2 threads,
// through the whole chain written by the writer thread (3) or by the thread
// that logs (2), the buffer and console only (1), the buffer only (0), and
// through the whole chain with the writer and a console nobody reads (4).
void BM_LogEvent(benchmark::State& state) {
  if (state.thread_index() == 0) g_chain = new Chain(static_cast<Parts>(state.range(0)));
  const uint64_t before = g_allocs.load();
  const auto [user0, sys0] = ThreadCpuNs();
  const auto [puser0, psys0] = CpuNs(RUSAGE_SELF);
  for (auto _ : state) {
    g_chain->log.Info("upload", {log::Str("path", "/incoming/report.pdf"), log::Int("bytes", 1048576)});
  }
  if (state.thread_index() == 0) {
    const auto [user1, sys1] = ThreadCpuNs();
    const auto n = static_cast<double>(state.iterations());
    state.counters["allocs/event"] = benchmark::Counter(static_cast<double>(g_allocs.load() - before) /
                                                        static_cast<double>(state.iterations() * state.threads()));
    // Records the writer thread could not keep up with.
    state.counters["dropped/event"] = static_cast<double>(g_chain->buf->Dropped()) /
                                      static_cast<double>(state.iterations() * state.threads());
    // This thread's processor time per event, in user space and in the
    // kernel (the two writes).
    state.counters["user_ns"] = static_cast<double>(user1 - user0) / n;
    state.counters["sys_ns"] = static_cast<double>(sys1 - sys0) / n;
    // The whole process's processor time per event, the writer thread's
    // included.
    const auto [puser1, psys1] = CpuNs(RUSAGE_SELF);
    state.counters["proc_ns"] = static_cast<double>(puser1 - puser0 + psys1 - psys0) / (n * state.threads());
  }
  if (state.thread_index() == 0) {
    delete g_chain;
    g_chain = nullptr;
  }
}
BENCHMARK(BM_LogEvent)->Arg(kWhole)->Arg(kWholeWriter)->Arg(kStuckConsole)->Threads(1)->Threads(2)->UseRealTime();
BENCHMARK(BM_LogEvent)->Arg(kWithConsole)->Arg(kBufferOnly)->Threads(1)->UseRealTime();

// After on a full buffer (capacity entries, 2 x capacity - 1 held) asking
// for the newest few, as the log view polls: logarithmic in the capacity.
void BM_AfterFull(benchmark::State& state) {
  const int capacity = static_cast<int>(state.range(0));
  auto buf = Buffer::New(capacity);
  log::Logger log(buf->Handler(std::make_shared<Admit>()));
  for (int i = 0; i < 2 * capacity - 1; ++i) log.Info("e", {log::Int("i", i)});
  const uint64_t last = static_cast<uint64_t>(2 * capacity - 1);
  for (auto _ : state) {
    benchmark::DoNotOptimize(buf->After(last - 5, 1000));
  }
}
BENCHMARK(BM_AfterFull)->Arg(5000)->Arg(50000)->Arg(500000);

long MaxRssKiB() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// Each over about 200 MiB of log files: streamed line by line, so the
// process's peak memory does not grow by the size of the files.
void BM_EachFiles(benchmark::State& state) {
  const std::string dir = TempDir();
  auto buf = Buffer::New(5000);
  if (!buf->Keep(Keep{dir, std::chrono::nanoseconds(0), 0}).ok()) std::abort();
  log::Logger log(buf->Handler(std::make_shared<Admit>()));
  const std::string filler(300, 'f');
  const int64_t target = int64_t{200} << 20;
  int64_t written = 0;
  while (written < target) {
    for (int i = 0; i < 1000; ++i) log.Info("download", {log::Str("path", filler), log::Int("bytes", i)});
    written = 0;
    for (const auto& d : fs::directory_iterator(dir)) written += static_cast<int64_t>(d.file_size());
  }
  const long rss_before = MaxRssKiB();
  uint64_t entries = 0;
  for (auto _ : state) {
    entries = 0;
    Error err = buf->Each([&](const Entry&) { return ++entries, Error(); });
    if (!err.ok()) state.SkipWithError(err.message().c_str());
  }
  state.counters["MiB"] = static_cast<double>(written) / (1 << 20);
  state.counters["entries"] = static_cast<double>(entries);
  state.counters["peak_rss_growth_KiB"] = static_cast<double>(MaxRssKiB() - rss_before);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * written);
  (void)buf->Close();
  fs::remove_all(dir);
}
BENCHMARK(BM_EachFiles)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tb::logbuf

BENCHMARK_MAIN();
