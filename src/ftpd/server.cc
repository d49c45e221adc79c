/*
 * Builds the engine's settings from the server's configuration, then wires the driver and a
 * level-filtered logger into the engine. Listen wraps the listening socket in the guard's
 * listener, and Serve feeds the engine connections from that listener. Stop tears down in order:
 * the listener first so no new client arrives, then the engine, then each session the driver
 * holds.
 */
#include "ftpd/driver.h"
#include "ftpd/ftpd.h"
#include "ftpd/minlevel.h"
#include "guard/listener.h"

namespace tb::ftpd {

Result<std::unique_ptr<Server>> New(Options options) {
  const config::ServerConfig& c = options.Config;
  engine::Settings s;
  s.listen_addr = c.Addr();
  s.public_host = c.PublicHost;
  s.banner = "tarnbay";
  // IdleTimeoutMinutes 5 gives 300 seconds; zero or a negative value falls back to 900 seconds.
  s.idle_timeout = std::chrono::seconds(c.IdleTimeoutMinutes > 0 ? c.IdleTimeoutMinutes * 60 : 900);
  s.data_timeout = std::chrono::seconds(30);
  s.site_enabled = false;
  auto range = c.PassiveRange();
  if (!range.ok()) return range.error();
  // Without a set range the settings' passive ports are left as engine::Settings has them.
  if (range->set) {
    s.passive_port_start = range->first;
    s.passive_port_end = range->last;
  }
  if (c.Protocol == "ftps") {
    if (!options.TLS) return Error::New(ErrorKind::kInvalidConfig, "ftps: no TLS configuration");
    // Any TLSMode other than "implicit" selects kMandatory.
    s.tls = c.TLSMode == "implicit" ? engine::TLSRequirement::kImplicit : engine::TLSRequirement::kMandatory;
    s.require_tls_reuse = c.RequireTLSReuse;
  } else {
    options.TLS.reset();  // plain FTP offers no TLS
  }
  std::unique_ptr<Server> srv(new Server());
  // The options are moved into the driver, so later code reads them through d->opts().
  srv->d = std::make_unique<driver>(std::move(options), s);
  auto filter = std::make_shared<minLevel>(srv->d->log());
  srv->srv = std::make_unique<engine::Server>(srv->d.get(), log::Logger(filter));
  // The engine is built with the driver, so the driver can learn the engine's pointer only
  // afterwards.
  srv->d->SetEngine(srv->srv.get());
  return srv;
}

// Stopping here also covers a server that was never stopped.
Server::~Server() {
  if (srv) srv->Stop();
}

Error Server::Listen() {
  const Options& o = d->opts();
  auto fd = guard::ListenTCP(o.Config.Addr());
  if (!fd.ok()) return fd.error();
  std::unique_ptr<guard::GuardListener> l =
      o.Guard ? o.Guard->Listener(std::move(*fd), o.Config.Protocol)
              : std::make_unique<guard::GuardListener>(std::move(*fd), nullptr, o.Config.Protocol, o.Log);
  // The listener is kept only when the settings check passes, so Serve refuses to run after a
  // failed Listen.
  if (Error err = srv->Init(); !err.ok()) {
    (void)l->Close();
    return err;
  }
  listener_ = std::move(l);
  return {};
}

Error Server::Serve() {
  guard::GuardListener* l = listener_.get();
  if (l == nullptr) return Error::New(ErrorKind::kClosed, "ftp server: not listening");
  guard::Guard* g = d->opts().Guard.get();
  return srv->Serve([l, g]() -> Result<engine::Accepted> {
    auto c = l->Accept();
    if (!c.ok()) return c.error();
    std::shared_ptr<guard::Conn> conn(std::move(*c));
    engine::Accepted a;
    a.socket = &conn->socket();
    // Read per connection: the guard's settings change while serving.
    if (g != nullptr) a.login_grace = g->LoginGrace();
    // A weak pointer, so a login callback that outlives the connection does nothing rather than
    // touching a closed one.
    a.logged_in = [weak = std::weak_ptr<guard::Conn>(conn)] {
      if (auto live = weak.lock()) live->LoggedIn();
    };
    a.owner = std::move(conn);  // closing it gives the guard's counts back
    return a;
  });
}

Error Server::Stop() {
  Error err;
  if (listener_) {
    Error e = listener_->Close();
    // A listener that is already closed reports kClosed, which is ignored so a second Stop returns
    // ok.
    if (!e.ok() && !e.Is(ErrorKind::kClosed)) err = e;
  }
  srv->Stop();
  d->sessions().CloseAll();
  return err;
}

std::string Server::Addr() const { return listener_ ? listener_->Addr() : std::string(); }

size_t Server::Sessions() const { return d->sessions().Len(); }

std::vector<session::Info> Server::SessionList() const { return d->sessions().List(); }

bool Server::Disconnect(std::string_view id) { return d->sessions().Disconnect(id); }

}  // namespace tb::ftpd
