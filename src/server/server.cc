// Starting, stopping and asking the server set.
#include "server/server.h"

#include <utility>

#include "auth/store.h"
#include "log/events.h"
#include "platform/file.h"

namespace tb::server {

Server::Server(log::Logger log, size_t n)
    : log_(std::move(log)), listeners_(n), protos_(n), errs_(std::make_shared<ErrorQueue>(n)) {}

Server::~Server() { (void)Stop(); }

Result<std::shared_ptr<Server>> Server::Start(const config::Config& cfg, std::shared_ptr<guard::Guard> guard,
                                              log::Logger log, Options options) {
  auto st = platform::StatPath(cfg.Root);
  if (!st.ok()) return st.error().Wrap("root");
  if (!st->dir) return Error::New(ErrorKind::kNotDirectory, "root: " + cfg.Root + " is not a folder");

  auto store = auth::NewStore(cfg.Users);
  if (!store.ok()) return store.error();
  auto dataDir = config::DataPath(cfg);
  if (!dataDir.ok()) return dataDir.error().Wrap("data_dir");

  std::shared_ptr<Server> s(new Server(log, cfg.Servers.size()));
  for (size_t i = 0; i < cfg.Servers.size(); ++i) {
    const config::ServerConfig& sc = cfg.Servers[i];
    if (sc.Disabled) continue;
    Params p{sc, cfg.Root, *store, guard, log};
    auto l = build(p, *dataDir, options);
    Error err = l.ok() ? (*l)->Listen() : l.error();
    if (!err.ok()) {
      (void)s->Stop();
      return err.Wrap(sc.Protocol + " server on " + sc.Addr());
    }
    s->protos_[i] = sc.Protocol;
    s->listeners_[i] = std::move(l).value();
    log.Log(log::events::kListening, {log::Str("proto", sc.Protocol), log::Str("address", s->listeners_[i]->Addr())});
  }

  std::lock_guard lock(s->mu_);
  for (size_t i = 0; i < s->listeners_.size(); ++i) {
    listener* l = s->listeners_[i].get();
    if (l == nullptr) continue;
    // The queue has one place per server and each task puts at most once,
    // so Offer never drops here.
    s->tasks_.emplace_back([l, errs = s->errs_, proto = s->protos_[i]] {
      Error err = l->Serve();
      if (!err.ok()) (void)errs->Offer(err.Wrap(proto + " server"));
    });
  }
  return s;
}

Error Server::stopListeners() {
  std::vector<Error> errs;
  for (auto& l : listeners_) {
    if (l) errs.push_back(l->Stop());
  }
  return Join(errs);
}

Error Server::Stop() {
  std::lock_guard lock(mu_);
  if (stopped_) return Error();
  stopped_ = true;
  Error err = stopListeners();
  for (auto& t : tasks_) t.join();
  tasks_.clear();
  return err;
}

std::vector<session::Info> Server::SessionList() const {
  std::vector<session::Info> out;
  for (size_t i = 0; i < listeners_.size(); ++i) {
    if (!listeners_[i]) continue;
    for (auto& info : listeners_[i]->SessionList()) {
      info.Server = static_cast<int64_t>(i);
      out.push_back(std::move(info));
    }
  }
  return out;
}

bool Server::Disconnect(std::string_view id) {
  if (id.empty()) return false;
  for (auto& l : listeners_) {
    if (!l) continue;
    for (const auto& info : l->SessionList()) {
      if (info.ID != id) continue;
      log_.Log(log::events::kDisconnectForced, {log::Str("proto", info.Protocol), log::Str("remote", info.Remote),
                                      log::Str("user", info.User), log::Str("id", info.ID)});
      return l->Disconnect(id);
    }
  }
  return false;
}

std::string Server::Addr(size_t i) const {
  if (i >= listeners_.size() || !listeners_[i]) return "";
  return listeners_[i]->Addr();
}

int64_t Server::Sessions(size_t i) const {
  if (i >= listeners_.size() || !listeners_[i]) return 0;
  return listeners_[i]->Sessions();
}

}  // namespace tb::server
