/*
 * Runs the accept loop and keeps a registry of live ControlSessions keyed by id, guarded by mu_.
 * Serve calls Init, then registers a session for each accepted connection and runs it on its own
 * detached thread. Finished, reachable by ControlSession as a friend, removes an entry and wakes
 * Wait. Stop sets stopping_ and closes every registered session, and the destructor runs Stop and
 * then Wait, so no client thread outlives the server.
 */
#include "ftpd/engine/server.h"

#include <mutex>

#include "base/netaddr.h"
#include "base/refusals.h"
#include "log/events.h"
#include "platform/thread.h"
#include "ftpd/engine/session.h"
#include "platform/socket.h"

namespace tb::ftpd::engine {

Server::Server(Driver* driver, log::Logger logger) : driver_(driver), log_(std::move(logger)) {}

Server::~Server() {
  Stop();
  Wait();
}

// inited_ makes repeated calls do nothing. An IPv4-mapped IPv6 public host is accepted and stored
// as its plain IPv4 text.
Error Server::Init() {
  if (inited_) return {};
  Settings s = driver_->GetSettings();
  if (!s.public_host.empty()) {
    auto ip = IPAddr::Parse(s.public_host);
    if (!ip || !ip->Unmap().is4) {
      return Error::New(ErrorKind::kInvalidConfig, "public host " + s.public_host + " is not an IPv4 address");
    }
    s.public_host = ip->Unmap().String();
  }
  // 0/0 means any port. Otherwise both ends must lie in 1..65535 and be in order, so 0/100 is
  // refused because its start is below 1.
  if (s.passive_port_start != 0 || s.passive_port_end != 0) {
    if (s.passive_port_start < 1 || s.passive_port_end > 65535 || s.passive_port_start > s.passive_port_end) {
      return Error::New(ErrorKind::kInvalidConfig, "invalid passive port range");
    }
  }
  // A timeout of zero or less falls back to its default, and max_line is raised to at least 512.
  if (s.idle_timeout.count() <= 0) s.idle_timeout = std::chrono::seconds(900);
  if (s.data_timeout.count() <= 0) s.data_timeout = std::chrono::seconds(30);
  if (s.handshake_timeout.count() <= 0) s.handshake_timeout = std::chrono::seconds(30);
  if (s.max_line < 512) s.max_line = 512;
  settings_ = std::move(s);
  inited_ = true;
  return {};
}

// Skips 0 and any id still in use, so after next_id_ wraps past its largest value a long-lived
// client's id is not handed out twice.
uint32_t Server::NextIdLocked() {
  for (;;) {
    uint32_t id = next_id_++;
    if (id != 0 && clients_.find(id) == clients_.end()) return id;
  }
}

Error Server::Serve(AcceptFn accept) {
  if (Error err = Init(); !err.ok()) return err;
  // Writes to a connection the peer has closed must fail, not kill us.
  platform::IgnoreBrokenPipes();
  log_.Info("Starting...", {log::Str("address", settings_.listen_addr)});
  for (;;) {
    auto fd = accept();
    if (!fd.ok()) {
      std::lock_guard<std::mutex> lock(mu_);
      // A kClosed error, or any error once Stop has run, ends Serve without error.
      if (stopping_ || fd.error().Is(ErrorKind::kClosed)) return {};
      return fd.error();
    }
    std::shared_ptr<ControlSession> c;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) continue;  // the descriptor closes here
      uint32_t id = NextIdLocked();
      // The session is registered before its thread starts, so a Stop that comes in between still
      // closes it.
      c = std::make_shared<ControlSession>(this, id, std::move(*fd));
      clients_[id] = c;
    }
    // The lambda holds its own shared_ptr, which keeps the session alive while Run executes even
    // after Finished erases the registry entry.
    auto t = platform::Thread::Start(platform::kConnectionStack, [c] { c->Run(); });
    if (!t.ok()) {
      // Only this connection is refused: dropping the client closes it.
      CountRefusal(Refusal::kNoThread);
      // threadGate_ limits how often such refusals are logged; each one is still counted.
      if (threadGate_.Open()) {
        log_.Log(log::events::kRefused, {log::Str("remote", c->RemoteIP()), log::Str("reason", std::string(platform::kNoThreadText)),
                              log::Str("error", t.error().message())});
      }
      std::lock_guard<std::mutex> lock(mu_);
      clients_.erase(c->Id());
      continue;
    }
    t->Detach();
  }
}

// The sessions are collected under the lock and closed after it is released, so mu_ is not held
// during any Close call.
void Server::Stop() {
  std::vector<std::shared_ptr<ControlSession>> all;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    for (auto& [id, c] : clients_) all.push_back(c);
  }
  for (auto& c : all) c->Close();
}

// Blocks on cv_ until the registry is empty; Finished notifies it after each removal.
void Server::Wait() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return clients_.empty(); });
}

// The session is copied under the lock and closed outside it, so Close runs without holding mu_.
bool Server::CloseClient(uint32_t id) {
  std::shared_ptr<ControlSession> c;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = clients_.find(id);
    if (it == clients_.end()) return false;
    c = it->second;
  }
  c->Close();
  return true;
}

size_t Server::Clients() const {
  std::lock_guard<std::mutex> lock(mu_);
  return clients_.size();
}

void Server::Finished(uint32_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  clients_.erase(id);
  cv_.notify_all();
}

}  // namespace tb::ftpd::engine
