// Admission cost of the connection guard: admit + release from several
// threads, and a flood of refused connections from one address.
#include <benchmark/benchmark.h>

#include <atomic>

#include "guard/guard.h"
#include "log/log.h"

namespace tb::guard {
namespace {

// Counts records, nothing more.
class CountingHandler : public log::Handler {
 public:
  bool Enabled(log::Level) const override { return true; }
  void Handle(const log::Record&) override { n.fetch_add(1, std::memory_order_relaxed); }
  std::atomic<int64_t> n{0};
};

config::SecurityConfig Settings() {
  config::SecurityConfig s = config::DefaultSecurity();
  s.Allow = {"10.0.0.0/8", "192.168.0.0/16", "2001:db8::/32"};
  s.Deny = {"10.66.0.0/16"};
  s.MaxConnections = 1'000'000;
  s.MaxConnectionsPerIP = 1'000'000;
  // One address admitted over and over: a rate per minute would soon
  // refuse it, and a release after a refusal would spoil the counts.
  s.MaxConnectionsPerIPPerMinute = 0;
  return s;
}

std::shared_ptr<Guard> shared_guard;

void BM_AdmitRelease(benchmark::State& state) {
  if (state.thread_index() == 0) shared_guard = Guard::New(log::Logger(), Settings());
  // Each thread its own address, as separate clients would be.
  const IPAddr ip = IPAddr::V4(10, 1, 0, static_cast<uint8_t>(state.thread_index() + 1));
  for (auto _ : state) {
    auto reason = shared_guard->admit(ip);
    benchmark::DoNotOptimize(reason);
    shared_guard->release(ip);
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) shared_guard.reset();
}
BENCHMARK(BM_AdmitRelease)->Threads(1)->Threads(2)->UseRealTime();

// Every connection of the flood is refused; the event is logged once a
// minute, and the only state that grows is one entry of the refusal map.
void BM_RefusalFlood(benchmark::State& state) {
  auto handler = std::make_shared<CountingHandler>();
  auto s = Settings();
  s.MaxConnectionsPerIP = 1;
  auto g = Guard::New(log::Logger(handler), s);
  const IPAddr ip = IPAddr::V4(10, 2, 0, 1);
  (void)g->admit(ip);  // occupies the one slot
  for (auto _ : state) {
    auto reason = g->admit(ip);
    if (reason) g->refused("ftp", ip, *reason);
  }
  const auto sizes = g->TEST_Sizes();
  state.counters["events"] = static_cast<double>(handler->n.load());
  state.counters["logged_entries"] = static_cast<double>(sizes.logged);
  state.counters["perip_entries"] = static_cast<double>(sizes.perIP);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RefusalFlood);

}  // namespace
}  // namespace tb::guard

BENCHMARK_MAIN();
