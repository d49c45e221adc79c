// Throughput, CPU and memory of the FTP front end on loopback, driven by
// the same command-line clients users run (curl, lftp): large downloads and
// uploads, plain and explicit TLS; 16 parallel downloads; 2000 small files
// in one session; and the memory each idle logged-in connection costs.
//
// Counters: bytes_per_second from the transfers, "server_cpu_s_per_GiB"
// (this process's user+system time, the clients run as children), and
// "pss_KiB_per_conn". Sizes can be shrunk with TB_BENCH_MB (default 1024).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "auth/store.h"
#include "platform/password.h"
#include "platform/posix/fd.h"
#include "ftpd/engine/tls.h"
#include "ftpd/ftpd.h"
#include "keys/keys.h"

namespace tb::ftpd {
namespace {

namespace fs = std::filesystem;
using platform::UniqueFd;

// Starts one plain FTP and one explicit-FTPS server in this process over a temporary root, built
// the first time Servers::Get is called, and drives them with curl and lftp run through the shell
// under a 600-second timeout with all output discarded. Each benchmark runs a fixed number of
// iterations and skips with an error when a command exits nonzero. The transfer benchmarks read
// this process's CPU time before and after and divide it by the gigabytes moved; the clients are
// child processes, so their time is not in that figure. The idle-connection benchmark instead
// opens raw sockets and reads the process's proportional set size.
int Run(const std::string& cmd) { return std::system(("timeout 600 " + cmd + " >/dev/null 2>&1").c_str()); }

// Used for the PEM files that openssl writes; the whole file is read in binary through the stream
// buffer.
std::string Slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// RUSAGE_SELF sums user and system time over every thread of this process, the server threads
// included, but not waited-for children such as curl.
double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Each line's first token is checked; on a miss the rest of that line is skipped. The value is in
// KiB, and 0 comes back when the file or the field is missing.
int64_t PssKiB() {
  std::ifstream in("/proc/self/smaps_rollup");
  std::string key;
  int64_t v = 0;
  while (in >> key) {
    if (key == "Pss:") {
      in >> v;
      return v;
    }
    in.ignore(1 << 20, '\n');
  }
  return 0;
}

// Fills a 1 MiB block with an xorshift sequence that keeps running across blocks, so no block
// repeats. The last write is cut to what is left: 1.5 MiB writes 1 MiB, then 0.5 MiB.
void WriteRandom(const std::string& path, int64_t n) {
  std::ofstream out(path, std::ios::binary);
  std::string block(1 << 20, '\0');
  uint64_t x = 88172645463325252ull;
  for (int64_t done = 0; done < n; done += static_cast<int64_t>(block.size())) {
    for (size_t i = 0; i < block.size(); i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(&block[i], &x, 8);
    }
    out.write(block.data(), static_cast<std::streamsize>(std::min<int64_t>(n - done, block.size())));
  }
}

// The count of MiB is shifted into bytes: unset gives 1024 << 20 = 1 GiB, and TB_BENCH_MB=16 gives
// 16777216.
int64_t BenchBytes() {
  const char* mb = getenv("TB_BENCH_MB");
  return (mb != nullptr ? atoll(mb) : 1024) << 20;
}

// One plain and one explicit-FTPS server over a temporary root.
class Servers {
 public:
  // The function-local static is built once, on first use, and destroyed at exit, which stops the
  // servers.
  static Servers& Get() {
    static Servers s;
    return s;
  }
  std::string dir;
  int plain = 0, tls = 0;
  int64_t big = 0;

 private:
  // The order matters: the files, the certificate, the user store and tls_ must all exist before
  // Start, which copies users_ and tls_ into each server's Options.
  Servers() {
    char tmpl[] = "/tmp/tb-ftpd-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    fs::create_directories(dir + "/root/bench");
    big = BenchBytes();
    WriteRandom(dir + "/root/bench/big.bin", big);
    WriteRandom(dir + "/root/bench/64m.bin", 64 << 20);
    fs::create_directories(dir + "/small");
    std::string block(4096, 's');
    // The 2000 files of 4 KiB sit outside the served root; BM_SmallFiles mirrors them up to the
    // server and back again.
    for (int i = 0; i < 2000; ++i) std::ofstream(dir + "/small/f" + std::to_string(i)) << block;
    Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost "
        "-keyout " + dir + "/key.pem -out " + dir + "/cert.pem");
    config::UserConfig u;
    u.Username = "bench";
    u.PasswordHash = tb::platform::BcryptHash("bench", 4).value();
    u.Home = "bench";
    u.Permissions = config::List<std::string>({"read", "write", "delete", "list"});
    users_ = auth::NewStore({u}).value();
    auto pair = keys::ParsePair(Slurp(dir + "/cert.pem"), Slurp(dir + "/key.pem")).value();
    tls_ = engine::TLSConfig::Adopt(keys::NewServerContext(pair).value());
    plain = Start("ftp");
    tls = Start("ftps");
  }
  // Every server is stopped before any thread is joined, because each thread runs one server's
  // Serve.
  ~Servers() {
    for (auto& s : servers_) (void)s->Stop();
    for (auto& t : threads_) t.join();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  int Start(const std::string& proto) {
    Options o;
    o.Config.Protocol = proto;
    o.Config.Bind = "127.0.0.1";
    o.Config.TLSMode = "explicit";
    o.RootDir = dir + "/root";
    o.Users = users_;
    if (proto == "ftps") o.TLS = tls_;
    auto s = New(std::move(o)).value();
    if (!s->Listen().ok()) abort();
    // The port is the text after the last colon of Addr.
    int port = std::stoi(s->Addr().substr(s->Addr().rfind(':') + 1));
    Server* raw = s.get();
    servers_.push_back(std::move(s));
    // raw stays valid because servers_ owns the server until the destructor, which joins this
    // thread.
    threads_.emplace_back([raw] { (void)raw->Serve(); });
    return port;
  }
  std::shared_ptr<auth::Store> users_;
  std::shared_ptr<engine::TLSConfig> tls_;
  std::vector<std::unique_ptr<Server>> servers_;
  std::vector<std::thread> threads_;
};

// The command ends in "/", so callers append a file name. --ssl-reqd demands the TLS upgrade, and
// -k accepts the self-signed certificate.
std::string Curl(bool tls) {
  auto& s = Servers::Get();
  return std::string("curl -sS --user bench:bench ") + (tls ? "--ssl-reqd -k " : "") + "ftp://127.0.0.1:" +
         std::to_string(tls ? s.tls : s.plain) + "/";
}

void Report(benchmark::State& state, int64_t bytes, double cpu) {
  state.SetBytesProcessed(bytes);
  // CPU seconds per GiB: 3 iterations of 1 GiB using 6 s of CPU report 2.
  state.counters["server_cpu_s_per_GiB"] = cpu / (static_cast<double>(bytes) / (1 << 30));
}

void BM_Download(benchmark::State& state) {
  bool tls = state.range(0) != 0;
  auto& s = Servers::Get();
  // Get comes before the first CPU reading, so building the servers is not counted.
  double cpu0 = CpuSeconds();
  for (auto _ : state) {
    if (Run(Curl(tls) + "big.bin -o /dev/null") != 0) state.SkipWithError("curl failed");
  }
  Report(state, s.big * state.iterations(), CpuSeconds() - cpu0);
}
BENCHMARK(BM_Download)->Arg(0)->Arg(1)->ArgName("tls")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_Upload(benchmark::State& state) {
  bool tls = state.range(0) != 0;
  auto& s = Servers::Get();
  double cpu0 = CpuSeconds();
  for (auto _ : state) {
    if (Run(Curl(tls) + "up.bin -T " + s.dir + "/root/bench/big.bin") != 0) state.SkipWithError("curl failed");
  }
  Report(state, s.big * state.iterations(), CpuSeconds() - cpu0);
}
BENCHMARK(BM_Upload)->Arg(0)->Arg(1)->ArgName("tls")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_Parallel16(benchmark::State& state) {
  double cpu0 = CpuSeconds();
  std::string cmd = "sh -c '";
  // The 16 background downloads run in one shell, which waits for all of them: 16 × 64 MiB = 1 GiB
  // per iteration.
  for (int i = 0; i < 16; ++i) cmd += Curl(false) + "64m.bin -o /dev/null & ";
  cmd += "wait'";
  for (auto _ : state) {
    if (Run(cmd) != 0) state.SkipWithError("curl failed");
  }
  Report(state, int64_t{16} * (64 << 20) * state.iterations(), CpuSeconds() - cpu0);
}
BENCHMARK(BM_Parallel16)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_SmallFiles(benchmark::State& state) {
  bool tls = state.range(0) != 0;
  auto& s = Servers::Get();
  std::string set = tls ? "set ftp:ssl-force true; set ftp:ssl-protect-data true; set ssl:verify-certificate no; "
                        : "set ftp:ssl-allow false; ";
  std::string open = "open -u bench,bench -p " + std::to_string(tls ? s.tls : s.plain) + " 127.0.0.1; ";
  for (auto _ : state) {
    // Both copies are removed first, so each iteration uploads and downloads all 2000 files again,
    // 4000 transfers in total.
    Run("rm -rf " + s.dir + "/back " + s.dir + "/root/bench/small");
    if (Run("lftp -c \"" + set + open + "mirror -R " + s.dir + "/small /small; mirror /small " + s.dir + "/back\"") != 0) {
      state.SkipWithError("lftp failed");
    }
  }
  state.SetItemsProcessed(4000 * state.iterations());
}
BENCHMARK(BM_SmallFiles)->Arg(0)->Arg(1)->ArgName("tls")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_IdleConnectionMemory(benchmark::State& state) {
  auto& s = Servers::Get();
  for (auto _ : state) {
    int64_t before = PssKiB();
    std::vector<UniqueFd> conns;
    // Each socket logs in with a single write and never reads the replies. A failed connect is
    // skipped, yet the result is still divided by 100.
    for (int i = 0; i < 100; ++i) {
      UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(s.plain));
      inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
      if (connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) continue;
      const char login[] = "USER bench\r\nPASS bench\r\n";
      (void)!write(fd.get(), login, sizeof login - 1);
      conns.push_back(std::move(fd));
    }
    // Two seconds give the server time to handle the logins before memory is read again; for
    // example, 5000 KiB more gives 50 KiB per connection.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    int64_t after = PssKiB();
    state.counters["pss_KiB_per_conn"] = static_cast<double>(after - before) / 100.0;
  }
}
BENCHMARK(BM_IdleConnectionMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tb::ftpd

// The servers start inside the first benchmark that calls Servers::Get.
BENCHMARK_MAIN();
