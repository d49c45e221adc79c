// The manager's lifecycle: effective configuration, start, stop, the
// failure watcher, status, the activity log settings and sessions.
#include "core/manager.h"
#include "log/events.h"
#include "platform/time.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <utility>

namespace tb::core {

namespace {

constexpr auto kCloseGrace = std::chrono::seconds(3);

}  // namespace

config::Config effective(const config::Config& saved) {
  config::Config run = config::Clone(saved);
  run.Security = config::SecurityOrDefault(saved);
  run.Log = config::LogOrDefault(saved);
  return run;
}

std::unique_ptr<Manager> Manager::New(std::string path, config::Config cfg, log::Logger log, Options options) {
  return std::unique_ptr<Manager>(new Manager(std::move(path), std::move(cfg), std::move(log), std::move(options)));
}

Manager::Manager(std::string path, config::Config cfg, log::Logger log, Options options)
    : path_(std::move(path)),
      log_(std::move(log)),
      options_(std::move(options)),
      failed_(std::make_shared<server::ErrorQueue>(1)),
      stats_(std::make_shared<counters>()),
      tally_(std::make_shared<tally>()),
      cfg_(std::move(cfg)) {
  std::lock_guard lock(mu_);
  evaluate();
  guard_ = guard::Guard::New(log_, *run_.Security);
  hooks_ = hooks::Dispatcher::New(std::string("tarnbay/") + kVersion, log_, options_.hooks);
  hooks_->Configure(run_.Hooks);
  commands_ = hooks::NewRunner(log_);
  commands_->Configure(run_.Commands);
}

Manager::~Manager() {
  std::vector<watcher> ws;
  std::shared_ptr<logbuf::Buffer> logs;
  {
    std::lock_guard lock(mu_);
    (void)stop();
    ws.swap(watchers_);
    for (auto& w : retired_) ws.push_back(std::move(w));
    retired_.clear();
    logs = logs_;
  }
  // The buffer's listener holds the dispatcher and runner, whose loggers
  // lead back to the buffer: let go of it so that none outlives the other.
  if (logs) logs->Notify({});
  // Joined without the lock: a watcher may be waiting for it.
  for (auto& w : ws) w.thread.join();
}

SysTime Manager::now() const { return options_.now ? options_.now() : Now(); }

void Manager::Close() {
  std::vector<watcher> retired;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    retired.swap(retired_);
  }
  // Stopped sets finish first, so that the last clients' departures still
  // reach the webhooks and commands.
  for (auto& w : retired) w.thread.join();
  commands_->Close(kCloseGrace);
  hooks_->Close(kCloseGrace);
  std::shared_ptr<logbuf::Buffer> logs;
  {
    std::lock_guard lock(mu_);
    logs = logs_;
  }
  // Nothing is delivered after Close.
  if (logs) logs->Notify({});
}

void Manager::evaluate() { run_ = effective(cfg_); }

Error Manager::Start() {
  std::lock_guard lock(mu_);
  return start();
}

Error Manager::start() {
  if (srv_) return Error();
  reapWatchers();
  stats_->reset();
  auto srv = server::Server::Start(run_, guard_, log_, options_.servers);
  if (!srv.ok()) {
    lastErr_ = srv.error().message();
    log_.Log(log::events::kStartFailed, {log::Str("error", lastErr_)});
    return srv.error();
  }
  srv_ = std::move(srv).value();
  since_ = now();
  lastErr_.clear();
  stopping_ = std::make_shared<std::atomic<bool>>(false);
  auto done = std::make_shared<std::atomic<bool>>(false);
  watchers_.push_back(watcher{
      std::thread([this, errs = srv_->Errors(), set = std::weak_ptr<server::Server>(srv_), stopping = stopping_,
                   done] { watch(errs, set, stopping, done); }),
      done});
  return Error();
}

void Manager::reapWatchers() {
  // A thread that marked itself done no longer needs the lock, so joining
  // it here cannot wait on us.
  for (auto* list : {&watchers_, &retired_}) {
    for (auto it = list->begin(); it != list->end();) {
      if (it->done->load()) {
        it->thread.join();
        it = list->erase(it);
      } else {
        ++it;
      }
    }
  }
}

void Manager::watch(std::shared_ptr<server::ErrorQueue> errs, std::weak_ptr<server::Server> set,
                    std::shared_ptr<const std::atomic<bool>> stopping, std::shared_ptr<std::atomic<bool>> done) {
  std::optional<Error> err = errs->Take(*stopping);
  if (err) {
    const std::string msg = err->message();
    log_.Log(log::events::kServerFailed, {log::Str("error", msg)});
    {
      std::lock_guard lock(mu_);
      // The same set, compared without taking a reference to it.
      const bool current = srv_ && !set.owner_before(srv_) && !srv_.owner_before(set);
      if (current) lastErr_ = msg;
    }
    (void)failed_->Offer(*err);
  }
  done->store(true);
}

Error Manager::Stop() {
  std::lock_guard lock(mu_);
  return stop();
}

Error Manager::stop() {
  if (!srv_) return Error();
  stopping_->store(true);
  srv_->Errors()->Wake();
  Error err = srv_->Stop();
  // The stopped set goes away on a thread of its own: an FTP server's
  // clients may still be finishing (one inside a password check, say), and
  // its destruction waits for them. Holding the lock through that would
  // keep the new set and the page waiting.
  auto done = std::make_shared<std::atomic<bool>>(false);
  retired_.push_back(watcher{std::thread([old = std::move(srv_), done]() mutable {
                               old.reset();
                               done->store(true);
                             }),
                             done});
  lastErr_.clear();
  log_.Log(log::events::kStopped);
  return err;
}

core::Status Manager::Status() {
  std::lock_guard lock(mu_);
  core::Status st;
  st.Running = srv_ != nullptr;
  if (srv_) st.Since = Timestamp{since_, platform::LocalOffset(since_)};
  st.Error = lastErr_;
  for (size_t i = 0; i < cfg_.Servers.size(); ++i) {
    const config::ServerConfig& sc = cfg_.Servers[i];
    ServerStatus s;
    s.Protocol = sc.Protocol;
    s.Disabled = sc.Disabled;
    s.Running = srv_ && !sc.Disabled;
    s.Address = s.Running ? srv_->Addr(i) : sc.Addr();
    s.Sessions = s.Running ? srv_->Sessions(i) : 0;
    st.Servers.push_back(std::move(s));
  }
  return st;
}

void Manager::KeepLogs(std::shared_ptr<logbuf::Buffer> buffer) {
  std::lock_guard lock(mu_);
  logs_ = std::move(buffer);
  if (!logs_) return;
  // Runs under the buffer's lock: it only counts and queues, never logs
  // and never takes the manager's lock.
  logs_->Notify([stats = stats_, tally = tally_, hooks = hooks_, commands = commands_](const logbuf::Entry& e) {
    stats->count(e);
    tally->count(e);
    hooks->Deliver(e);
    commands->Deliver(e);
  });
  keepLogs();
}

void Manager::keepLogs() {
  if (!logs_) return;
  logs_->SetCapacity(kLogCapacity);
  const config::LogConfig lc = run_.Log ? *run_.Log : config::DefaultLog();
  auto dataDir = config::DataPath(cfg_);
  if (!dataDir.ok()) {
    log_.Log(log::events::kLogNotSaved, {log::Str("error", dataDir.error().message())});
    return;
  }
  logbuf::Keep keep;
  if (lc.Save) {
    keep.Dir = (std::filesystem::path(*dataDir) / "logs").string();
    // Checked settings are far below these bounds; a hand-made record
    // beyond them means no limit rather than an overflow.
    constexpr int64_t kMaxDays = 100'000'000;
    constexpr int64_t kMaxMB = INT64_MAX / 1048576;
    keep.MaxAge = lc.RetentionDays > 0 && lc.RetentionDays <= kMaxDays ? std::chrono::hours(24) * lc.RetentionDays
                                                                       : std::chrono::nanoseconds(0);
    keep.MaxBytes = lc.MaxMB > 0 && lc.MaxMB <= kMaxMB ? lc.MaxMB * 1048576 : 0;
  }
  if (Error err = logs_->Keep(keep); !err.ok()) log_.Log(log::events::kLogNotSaved, {log::Str("error", err.message())});
}

void Manager::reconfigure() {
  evaluate();
  guard_->Configure(*run_.Security);
  hooks_->Configure(run_.Hooks);
  commands_->Configure(run_.Commands);
  keepLogs();
}

std::vector<session::Info> Manager::Sessions() {
  std::shared_ptr<server::Server> srv;
  {
    std::lock_guard lock(mu_);
    srv = srv_;
  }
  if (!srv) return {};
  return srv->SessionList();
}

bool Manager::Disconnect(std::string_view id) {
  std::shared_ptr<server::Server> srv;
  {
    std::lock_guard lock(mu_);
    srv = srv_;
  }
  return srv && srv->Disconnect(id);
}

std::vector<guard::Block> Manager::Blocks() const { return guard_->Blocks(); }
bool Manager::Unblock(std::string_view address) { return guard_->Unblock(address); }
std::vector<hooks::Result> Manager::HookResults() const { return hooks_->Results(); }

core::Stats Manager::Stats() {
  core::Stats st = stats_->get();
  std::lock_guard lock(mu_);
  if (srv_) st.Since = Timestamp{since_, platform::LocalOffset(since_)};
  return st;
}

core::Metrics Manager::Metrics() {
  core::Metrics m;
  tally_->fill(&m);
  for (int i = 0; i < kRefusalKinds; ++i) m.Refusals[i] = RefusalCount(static_cast<Refusal>(i));
  m.BansActive = static_cast<int64_t>(guard_->Blocks().size());
  m.Webhooks = hooks_->Counts();
  m.Commands = commands_->Counts();
  for (const ServerStatus& s : Status().Servers) {
    if (s.Running) ++m.ServersRunning;
    if (int p = labelIndex(kMetricProtocols, s.Protocol); p >= 0) m.SessionsOpen[p] += s.Sessions;
  }
  return m;
}

std::vector<FileEvent> Manager::RecentFiles() {
  std::shared_ptr<logbuf::Buffer> logs;
  {
    std::lock_guard lock(mu_);
    logs = logs_;
  }
  std::vector<FileEvent> out;
  if (!logs) return out;
  for (const auto& e : logs->Recent(kRecentFiles, [](const logbuf::Entry& e) { return isFileEvent(e.Event); })) {
    out.push_back(fileEventOf(e));
  }
  return out;
}

config::Config Manager::TEST_Saved() {
  std::lock_guard lock(mu_);
  return config::Clone(cfg_);
}

config::Config Manager::TEST_Effective() {
  std::lock_guard lock(mu_);
  return config::Clone(run_);
}

}  // namespace tb::core
