// Requests per second of the administration API over one kept-alive
// connection with an API token: the status and a page of the activity log,
// over HTTP and HTTPS. The counter server_cpu_us is the CPU time that the
// process spent per request outside the benchmark's own (client) thread:
// the server's threads.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <ctime>
#include <thread>

#include "admin/client.h"
#include "admin/fake_manager.h"
#include "admin/server.h"
#include "platform/password.h"
#include "keys/keys.h"

namespace tb::admin::testing {
namespace {

struct running {
  explicit running(bool tls) {
    Options o;
    o.Config.Bind = "127.0.0.1";
    o.Config.PasswordHash = *tb::platform::BcryptHash("x", 4);
    o.Manager = std::make_shared<FakeManager>();
    o.Logs = logbuf::Buffer::New(5000);
    if (tls) {
      auto pem = keys::selfSignedFor("");
      o.TLS = *keys::ParsePair(pem->cert, pem->key);
    }
    log::Logger lg(o.Logs->Handler(std::make_shared<log::CaptureHandler>(log::Level::kInfo)));
    for (int i = 0; i < 5000; ++i) {
      lg.Info("upload", {log::Str("proto", "sftp"), log::Str("user", "ann"), log::Str("remote", "192.0.2.1:40000"),
                         log::Str("path", "/photos/2026/img-" + std::to_string(i) + ".jpg"), log::Int("bytes", 123456)});
    }
    server = std::move(Server::New(o).value());
    (void)server->Listen();
    url = server->URL();
    url.pop_back();
    thread = std::thread([this] { (void)server->Serve(); });
  }
  ~running() {
    (void)server->Stop();
    thread.join();
  }
  std::unique_ptr<Server> server;
  std::string url;
  std::thread thread;
};

double processSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double threadSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void run(benchmark::State& state, bool tls, const std::string& path) {
  running srv(tls);
  Client c(srv.url);
  const std::vector<std::string> auth = {std::string("Authorization: Bearer ") + kReadToken};
  // One request first, so that the TLS handshake is not counted.
  (void)c.Do("GET", path, auth);
  const double process0 = processSeconds(), thread0 = threadSeconds();
  for (auto _ : state) {
    Reply r = c.Do("GET", path, auth);
    if (r.status != 200) {
      state.SkipWithError("request failed");
      break;
    }
    benchmark::DoNotOptimize(r.body.size());
  }
  const double server = (processSeconds() - process0) - (threadSeconds() - thread0);
  state.SetItemsProcessed(state.iterations());
  state.counters["server_cpu_us"] = 1e6 * server / static_cast<double>(std::max<int64_t>(state.iterations(), 1));
}

void BM_StatusPlain(benchmark::State& s) { run(s, false, "/api/status"); }
void BM_StatusTLS(benchmark::State& s) { run(s, true, "/api/status"); }
// The page's poll: the entries after the newest it has (none new).
void BM_LogsPollPlain(benchmark::State& s) { run(s, false, "/api/logs?after=5000"); }
void BM_LogsPollTLS(benchmark::State& s) { run(s, true, "/api/logs?after=5000"); }
// A full page of 1000 entries.
void BM_LogsPagePlain(benchmark::State& s) { run(s, false, "/api/logs?after=0"); }
void BM_LogsPageTLS(benchmark::State& s) { run(s, true, "/api/logs?after=0"); }

BENCHMARK(BM_StatusPlain)->UseRealTime();
BENCHMARK(BM_StatusTLS)->UseRealTime();
BENCHMARK(BM_LogsPollPlain)->UseRealTime();
BENCHMARK(BM_LogsPollTLS)->UseRealTime();
BENCHMARK(BM_LogsPagePlain)->UseRealTime();
BENCHMARK(BM_LogsPageTLS)->UseRealTime();

}  // namespace
}  // namespace tb::admin::testing

BENCHMARK_MAIN();
