#include "log/events.h"
#include "sftpd/server.h"

#include "base/refusals.h"
#include "platform/fdbudget.h"
#include "platform/thread.h"
#include "sftpd/handlers.h"
#include "vfs/fs.h"

namespace tb::sftpd {

// One connection being served.
struct Server::conn {
  std::unique_ptr<guard::Conn> gc;
  std::shared_ptr<session::Session> sess;
  uint64_t id = 0;
  const auth::User* account = nullptr;  // set by a good password or key
  std::string method;                   // "password" or "publickey", with account
  std::shared_ptr<vfs::FS> fs;          // set at login
};

std::unique_ptr<Server> Server::New(Options options) { return std::unique_ptr<Server>(new Server(std::move(options))); }

Server::Server(Options options)
    : opts_(std::move(options)),
      log_(opts_.Log.With({log::Str("proto", "sftp")})),
      idle_(std::chrono::minutes(std::max<int64_t>(0, opts_.Config.IdleTimeoutMinutes))) {}

Server::~Server() { (void)Stop(); }

Error Server::Listen() {
  auto fd = guard::ListenTCP(opts_.Config.Addr());
  if (!fd.ok()) return fd.error();
  SshServerOptions so;
  so.new_host_key = [key = opts_.HostKey]() { return key.NewKey(); };
  so.idle = idle_;
  so.idle_minutes = opts_.Config.IdleTimeoutMinutes;
  so.keepalive_every = keepaliveEvery_;
  so.keepalive_missed = keepaliveMissed_;
  so.log = log_;
  auto ssh = SshServer::New(std::move(so));
  if (!ssh.ok()) return ssh.error();
  std::unique_ptr<guard::GuardListener> ln =
      opts_.Guard ? opts_.Guard->Listener(std::move(*fd), "sftp")
                  : std::make_unique<guard::GuardListener>(std::move(*fd), nullptr, "sftp", opts_.Log);
  std::lock_guard<std::mutex> lock(mu_);
  ssh_ = std::move(ssh.value());
  ln_ = std::move(ln);
  return Error();
}

std::string Server::Addr() const {
  std::lock_guard<std::mutex> lock(mu_);
  return ln_ ? ln_->Addr() : std::string();
}

Error Server::Serve() {
  guard::GuardListener* ln;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ln = ln_.get();
  }
  if (ln == nullptr) return Error::New(ErrorKind::kClosed, "sftp server: not listening");
  for (;;) {
    auto accepted = ln->Accept();
    if (!accepted.ok()) {
      std::lock_guard<std::mutex> lock(mu_);
      return stopped_ ? Error() : accepted.error();
    }
    auto c = std::make_shared<conn>();
    c->gc = std::move(*accepted);
    if (!track(c)) {
      (void)c->gc->Close();
      return Error();
    }
    auto t = platform::Thread::Start(platform::kConnectionStack, [this, c] {
      handle(c);
      untrack(c);
    });
    if (!t.ok()) {
      // Only this connection is refused: it is closed and forgotten.
      const std::optional<IPAddr> ip = guard::ipOf(c->gc->RemoteAddr());
      const std::string remote = ip ? ip->String() : c->gc->RemoteAddr();
      untrack(c);
      CountRefusal(Refusal::kNoThread);
      if (threadGate_.Open()) {
        log_.Log(log::events::kRefused, {log::Str("remote", remote), log::Str("reason", std::string(platform::kNoThreadText)),
                              log::Str("error", t.error().message())});
      }
      continue;
    }
    t->Detach();
  }
}

bool Server::track(const std::shared_ptr<conn>& c) {
  std::lock_guard<std::mutex> lock(mu_);
  if (stopped_) return false;
  guard::Conn* gc = c->gc.get();
  c->sess = sessions_.Add(gc->RemoteAddr(), [gc] { gc->Shutdown(); });
  c->id = nextId_++;
  conns_[c.get()] = c;
  ++wg_;
  return true;
}

void Server::untrack(const std::shared_ptr<conn>& c) {
  (void)c->gc->Close();
  sessions_.Remove(*c->sess);
  std::lock_guard<std::mutex> lock(mu_);
  conns_.erase(c.get());
  if (--wg_ == 0) cv_.notify_all();
}

bool Server::password(conn& c, const ConnMeta& meta, std::string_view pw) {
  const std::string& remote = c.gc->RemoteAddr();
  if (opts_.Guard && opts_.Guard->Blocked(remote)) {
    log_.Log(log::events::kLoginFailed, {log::Str("remote", remote), log::Str("user", meta.user),
                               log::Str("method", "password"), log::Str("reason", "address is blocked")});
    return false;
  }
  const auth::User* u = opts_.Users ? opts_.Users->Authenticate(meta.user, pw) : nullptr;
  if (u != nullptr) {
    loggedIn(c, u, "password");
    return true;
  }
  log_.Log(log::events::kLoginFailed,
           {log::Str("remote", remote), log::Str("user", meta.user), log::Str("method", "password")});
  if (opts_.Guard) opts_.Guard->LoginFailed(remote);
  return false;
}

bool Server::publickey(conn& c, const ConnMeta& meta, ssh_key_struct* key, bool verified) {
  const auth::User* u = opts_.Users ? opts_.Users->AuthenticateKey(meta.user, [key](const config::AuthorizedKey& k) {
    return keys::SamePublicKey(key, k.type, k.base64);
  })
                                    : nullptr;
  // A key the account does not list is no failed login: clients offer the
  // keys they hold one after another.
  if (u == nullptr) return false;
  const std::string& remote = c.gc->RemoteAddr();
  if (opts_.Guard && opts_.Guard->Blocked(remote)) {
    log_.Log(log::events::kLoginFailed, {log::Str("remote", remote), log::Str("user", meta.user),
                               log::Str("method", "publickey"), log::Str("reason", "address is blocked")});
    return false;
  }
  if (verified) loggedIn(c, u, "publickey");
  return true;
}

void Server::badSignature(conn& c, const ConnMeta& meta, BadSignature why) {
  const std::string& remote = c.gc->RemoteAddr();
  // A signature that does not verify counts like a wrong password; an old
  // client signing with SHA-1 is refused without counting.
  const bool wrong = why == BadSignature::kWrong;
  log_.Log(log::events::kLoginFailed,
           {log::Str("remote", remote), log::Str("user", meta.user), log::Str("method", "publickey"),
            log::Str("reason", wrong ? "signature does not verify" : "RSA signatures with SHA-1 are not accepted")});
  if (wrong && opts_.Guard) opts_.Guard->LoginFailed(remote);
}

void Server::loggedIn(conn& c, const auth::User* u, const char* method) {
  c.account = u;
  c.method = method;
  // Before the transport tells the client, so that a client that opens
  // its next connection at once finds its place given back.
  c.gc->LoggedIn();
}

Result<engine::Handlers> Server::login(conn& c, const ConnMeta&) {
  const std::string& remote = c.gc->RemoteAddr();
  const auth::User& u = *c.account;
  auto home = vfs::OpenHome(opts_.RootDir, u.Home);
  if (!home.ok()) {
    log_.Log(log::events::kHomeUnavailable, {log::Str("remote", remote), log::Str("user", u.Name),
                                    log::Str("error", home.error().message())});
    return home.error();
  }
  log::Logger clientLog = log_.With({log::Str("remote", remote), log::Str("user", u.Name)});
  c.fs = vfs::New(std::move(*home), u.Perms, clientLog);
  c.fs->SetMaxFileSize(opts_.Guard ? opts_.Guard->MaxUpload() : 0);
  c.fs->SetMeter(c.sess);
  c.sess->SetUser(u.Name);
  clientLog.Log(log::events::kLogin, {log::Str("method", c.method)});
  return std::make_shared<handlers>(c.fs)->Roles();
}

void Server::handle(const std::shared_ptr<conn>& c) {
  const std::string remote = c->gc->RemoteAddr();
  log_.Log(log::events::kConnect, {log::Str("remote", remote)});
  // libssh closes the descriptor it is given, also in the middle of a
  // connection when a write fails; the guard's connection keeps its own, so
  // its Close still gives the guard's counts back and its Shutdown never
  // reaches a reused descriptor number.
  auto dup = c->gc->socket().Duplicate();
  if (dup.ok() && platform::FdWithin(dup->native(), platform::FdShare::kConnection)) {
    ConnCallbacks cb;
    cb.password = [this, c](const ConnMeta& m, std::string_view pw) { return password(*c, m, pw); };
    cb.publickey = [this, c](const ConnMeta& m, ssh_key_struct* key, bool verified) {
      return publickey(*c, m, key, verified);
    };
    cb.bad_signature = [this, c](const ConnMeta& m, BadSignature why) { badSignature(*c, m, why); };
    cb.on_login = [this, c](const ConnMeta& m) { return login(*c, m); };
    cb.on_logout = [c](const ConnMeta&) {
      if (c->fs) (void)c->fs->Close();
    };
    ConnMeta meta;
    meta.id = c->id;
    meta.remote = remote;
    // Read per connection: the guard's settings change while serving.
    if (opts_.Guard) meta.login_grace = opts_.Guard->LoginGrace();
    // Public keys are offered only when some account has one, so that
    // clients of a server without keys go straight to their password.
    meta.publickey = opts_.Users && opts_.Users->HasKeys();
    (void)ssh_->ServeConnection(std::move(*dup), meta, cb);
  }
  log_.Log(log::events::kDisconnect, {log::Str("remote", remote)});
}

Error Server::Stop() {
  Error closeErr;
  std::vector<std::shared_ptr<conn>> open;
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (!stopped_) {
      stopped_ = true;
      if (ln_) closeErr = ln_->Close();
    }
    for (auto& [p, c] : conns_) c->gc->Shutdown();
    cv_.wait(lock, [this] { return wg_ == 0; });
  }
  return closeErr;
}

}  // namespace tb::sftpd
