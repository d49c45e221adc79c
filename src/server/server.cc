// Starting, changing, stopping and asking the server set.
#include "server/server.h"

#include <utility>

#include "auth/store.h"
#include "log/events.h"
#include "platform/file.h"

namespace tb::server {

namespace {

// Fails with the stat error wrapped as "root" when the path can't be read, or kNotDirectory when
// it is not a folder; an empty Error means ok.
Error checkRoot(const std::string& root) {
  auto st = platform::StatPath(root);
  if (!st.ok()) return st.error().Wrap("root");
  if (!st->dir) return Error::New(ErrorKind::kNotDirectory, "root: " + root + " is not a folder");
  return Error();
}

}  // namespace

// The error queue, the listener slots and the protocol names are all sized to the configured
// server count, one entry per index whether or not that server is disabled.
Server::Server(const config::Config& cfg, std::shared_ptr<guard::Guard> guard, log::Logger log, Options options)
    : log_(std::move(log)),
      guard_(std::move(guard)),
      options_(std::move(options)),
      errs_(std::make_shared<ErrorQueue>(cfg.Servers.size())),
      listeners_(cfg.Servers.size()),
      cfg_(config::Clone(cfg)),
      protos_(cfg.Servers.size()) {}

// Stop returns at once once stopped_ is set, so destroying an already stopped set does nothing
// more.
Server::~Server() { (void)Stop(); }

Result<std::shared_ptr<Server>> Server::Start(const config::Config& cfg, std::shared_ptr<guard::Guard> guard,
                                              log::Logger log, Options options) {
  // Root, accounts and data folder are checked before any server is built, so a bad config fails
  // with nothing opened.
  if (Error err = checkRoot(cfg.Root); !err.ok()) return err;
  auto store = auth::NewStore(cfg.Users);
  if (!store.ok()) return store.error();
  auto dataDir = config::DataPath(cfg);
  if (!dataDir.ok()) return dataDir.error().Wrap("data_dir");

  std::shared_ptr<Server> s(new Server(cfg, std::move(guard), std::move(log), std::move(options)));
  std::lock_guard lock(s->mu_);
  s->accounts_ = auth::Accounts(std::move(store).value());
  std::vector<std::shared_ptr<listener>> made(cfg.Servers.size());
  for (size_t i = 0; i < cfg.Servers.size(); ++i) {
    // A disabled server keeps a null slot at its index, so slot indices still match cfg.Servers.
    if (cfg.Servers[i].Disabled) continue;
    auto l = s->open(cfg, i, *dataDir);
    if (!l.ok()) {
      // On a failed open, the servers already listening are stopped, and stopped_ is set so the
      // destructor's Stop does nothing; no serve thread exists yet.
      for (auto& m : made) {
        if (m) (void)m->Stop();
      }
      s->stopped_ = true;
      return l.error();
    }
    made[i] = std::move(l).value();
    s->protos_[i] = cfg.Servers[i].Protocol;
  }
  {
    std::lock_guard slots(s->slotsMu_);
    // Slots are published only after every server listens, and serving starts after that, so no
    // Serve runs before all Listens.
    s->listeners_ = made;
  }
  for (size_t i = 0; i < made.size(); ++i) {
    if (made[i]) s->serve(made[i], s->protos_[i]);
  }
  return s;
}

Result<std::shared_ptr<listener>> Server::open(const config::Config& cfg, size_t i, const std::string& dataDir) {
  const config::ServerConfig& sc = cfg.Servers[i];
  Params p{sc, cfg.Root, accounts_, guard_, log_};
  auto l = build(p, dataDir, options_);
  // Build and Listen failures are both wrapped with the protocol and the configured address; the
  // log line below gives the real bound address instead.
  Error err = l.ok() ? (*l)->Listen() : l.error();
  if (!err.ok()) return err.Wrap(sc.Protocol + " server on " + sc.Addr());
  std::shared_ptr<listener> made = std::move(l).value();
  log_.Log(log::events::kListening, {log::Str("proto", sc.Protocol), log::Str("address", made->Addr())});
  return made;
}

void Server::serve(const std::shared_ptr<listener>& l, const std::string& proto) {
  // The queue has one place per server the set started with; a set that
  // was changed may drop a later failure, of which the manager watches
  // only the first anyway.
  listener* raw = l.get();
  // Threads are keyed by the raw listener pointer so stopOne can find and join them; the lambda
  // holds its own copy of the errs_ pointer.
  tasks_.emplace(raw, std::thread([raw, errs = errs_, proto] {
                   Error err = raw->Serve();
                   if (!err.ok()) (void)errs->Offer(err.Wrap(proto + " server"));
                 }));
}

Error Server::stopOne(const std::shared_ptr<listener>& l) {
  // Stop comes before join because it is what makes Serve return; joining first would wait
  // forever.
  Error err = l->Stop();
  if (auto it = tasks_.find(l.get()); it != tasks_.end()) {
    it->second.join();
    tasks_.erase(it);
  }
  return err;
}

Error Server::Stop() {
  std::lock_guard lock(mu_);
  if (stopped_) return Error();
  stopped_ = true;
  std::vector<Error> errs;
  for (const auto& l : slots()) {
    if (l) errs.push_back(stopOne(l));
  }
  return Join(errs);
}

Error Server::Reconfigure(const config::Config& next, const std::vector<int>& from, Changes* out) {
  std::lock_guard lock(mu_);
  *out = Changes{};
  if (stopped_) return Error::New(ErrorKind::kClosed, "the servers are stopped");
  // Another root changes where every account's home is: nothing goes on.
  const bool sameRoot = next.Root == cfg_.Root;
  if (!sameRoot) {
    if (Error err = checkRoot(next.Root); !err.ok()) return err;
  }
  auto store = auth::NewStore(next.Users);
  if (!store.ok()) return store.error();
  auto dataDir = config::DataPath(next);
  if (!dataDir.ok()) return dataDir.error().Wrap("data_dir");

  const std::vector<std::shared_ptr<listener>> old = slots();
  std::vector<bool> kept(old.size(), false);
  std::vector<std::shared_ptr<listener>> made(next.Servers.size());
  std::vector<std::string> protos(next.Servers.size());
  for (size_t j = 0; j < next.Servers.size() && sameRoot; ++j) {
    const int i = j < from.size() ? from[j] : -1;
    // A server is kept only when the root is unchanged, from names a live old slot not already
    // claimed, and the new entry is enabled. A kept listener runs on as it was, with only its
    // protocol name copied. E.g. from = {1, 1} keeps old 1 as new 0 and opens new 1 afresh.
    if (i < 0 || static_cast<size_t>(i) >= old.size() || !old[i] || kept[i] || next.Servers[j].Disabled) continue;
    kept[i] = true;
    made[j] = old[i];
    protos[j] = next.Servers[j].Protocol;
  }

  // The servers that do not go on stop first, so that a new one may take
  // an old one's port.
  for (size_t i = 0; i < old.size(); ++i) {
    if (!old[i] || kept[i]) continue;
    // Sessions are listed before stopping and tagged with their old index, so the caller learns
    // who was cut off.
    for (auto& info : old[i]->SessionList()) {
      info.Server = static_cast<int64_t>(i);
      out->Closed.push_back(std::move(info));
    }
    const std::string addr = old[i]->Addr();
    (void)stopOne(old[i]);
    {
      std::lock_guard slots(slotsMu_);
      // Nulling the slot makes SessionList, Addr and Sessions stop seeing this listener.
      listeners_[i] = nullptr;
    }
    log_.Log(log::events::kStopped, {log::Str("proto", protos_[i]), log::Str("address", addr)});
    // Stopped listeners stay alive in retired_ until TakeRetired hands them out.
    retired_.push_back(old[i]);
    out->Stopped.push_back(i);
  }

  // Logins from now on meet the new accounts.
  accounts_.Replace(std::move(store).value());
  {
    std::lock_guard slots(slotsMu_);
    // Slots are rebuilt in the next config's order; slots for servers not kept stay null until
    // they open below.
    listeners_ = made;
  }
  protos_ = protos;
  cfg_ = config::Clone(next);

  for (size_t j = 0; j < next.Servers.size(); ++j) {
    if (made[j] || next.Servers[j].Disabled) continue;
    auto l = open(next, j, *dataDir);
    if (!l.ok()) return l.error();
    made[j] = std::move(l).value();
    protos_[j] = next.Servers[j].Protocol;
    {
      std::lock_guard slots(slotsMu_);
      listeners_[j] = made[j];
    }
    out->Started.push_back(j);
  }
  // Serving starts only after every new server listens, as at Start.
  for (size_t j : out->Started) serve(made[j], protos_[j]);
  return Error();
}

std::vector<std::shared_ptr<listener>> Server::TakeRetired() {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<listener>> out;
  // Swapping under mu_ hands each retired listener out once.
  out.swap(retired_);
  return out;
}

std::vector<std::shared_ptr<listener>> Server::slots() const {
  std::lock_guard lock(slotsMu_);
  // Returns a copy, so callers use the listeners without holding slotsMu_ during their calls.
  return listeners_;
}

std::vector<session::Info> Server::SessionList() const {
  std::vector<session::Info> out;
  const auto ls = slots();
  for (size_t i = 0; i < ls.size(); ++i) {
    if (!ls[i]) continue;
    for (auto& info : ls[i]->SessionList()) {
      info.Server = static_cast<int64_t>(i);
      out.push_back(std::move(info));
    }
  }
  return out;
}

bool Server::Disconnect(std::string_view id) {
  // An empty id never matches, so it is refused before any scan.
  if (id.empty()) return false;
  for (const auto& l : slots()) {
    if (!l) continue;
    for (const auto& info : l->SessionList()) {
      if (info.ID != id) continue;
      log_.Log(log::events::kDisconnectForced, {log::Str("proto", info.Protocol), log::Str("remote", info.Remote),
                                                log::Str("user", info.User), log::Str("id", info.ID)});
      // The first listener that lists the id ends the session; the forced disconnect is logged
      // before it happens.
      return l->Disconnect(id);
    }
  }
  return false;
}

std::string Server::Addr(size_t i) const {
  std::shared_ptr<listener> l;
  {
    std::lock_guard lock(slotsMu_);
    if (i < listeners_.size()) l = listeners_[i];
  }
  // An index out of range or a null slot, disabled or stopped, gives an empty address; Sessions
  // below gives 0 the same way.
  return l ? l->Addr() : "";
}

int64_t Server::Sessions(size_t i) const {
  std::shared_ptr<listener> l;
  {
    std::lock_guard lock(slotsMu_);
    if (i < listeners_.size()) l = listeners_[i];
  }
  return l ? l->Sessions() : 0;
}

}  // namespace tb::server
