#include "cmd/program.h"

#include <cstdlib>

#include "core/manager.h"
#include "log/console.h"
#include "log/events.h"
#include "logbuf/buffer.h"

namespace tb::cmd {

program::program(std::string path, std::shared_ptr<log::Handler> handler)
    : path_(std::move(path)), handler_(std::move(handler)) {}

program::~program() {
  endWatcher();
  adm_.reset();
  mgr_.reset();
}

Error program::Start() {
  logs_ = logbuf::Buffer::New(kLogEntries);
  logs_->StartWriter();
  log_ = log::Logger(logs_->Handler(handler_));

  auto cfg = config::Load(path_);
  if (!cfg.ok()) return cfg.error();
  mgr_ = core::Manager::New(path_, config::Clone(*cfg), log_);
  mgr_->KeepLogs(logs_);
  const Error started = mgr_->Start();

  if (cfg->Admin) {
    auto page = startAdmin(*cfg, mgr_.get(), logs_, log_);
    if (!page.ok()) {
      (void)mgr_->Stop();
      return page.error().Wrap("administration page on " + cfg->Admin->Addr());
    }
    adm_ = std::move(*page);
    // With the page up the program serves whatever the servers do: their
    // errors show in the status and the event log.
    return Error();
  }
  if (!started.ok()) return started;
  stopWatching_ = false;
  watcher_ = std::thread([this] { watchFailures(); });
  return Error();
}

void program::endWatcher() {
  if (!watcher_.joinable()) return;
  stopWatching_ = true;
  mgr_->Failed()->Wake();
  watcher_.join();
}

void program::watchFailures() {
  auto failure = mgr_->Failed()->Take(stopWatching_);
  if (!failure) return;
  (void)mgr_->Stop();
  (void)logs_->Close();  // what is queued, within a few seconds
  const std::string line = "tarnbayd: " + failure->message() + "\n";
  (void)log::WriteAll(2, line);
  std::_Exit(1);
}

Error program::Stop() {
  log_.Log(log::events::kStopping);
  // The watcher goes first: the servers stopping below is no failure.
  endWatcher();
  Error admErr, srvErr;
  if (adm_) admErr = adm_->Stop();
  srvErr = mgr_->Stop();
  mgr_->Close();
  (void)logs_->Close();
  return Join({admErr, srvErr});
}

}  // namespace tb::cmd
