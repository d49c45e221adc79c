// The program's front ends behind the listener interface.
#include "ftpd/ftpd.h"
#include "server/listener.h"
#include "sftpd/server.h"

namespace tb::server {

namespace {

// A front end's server as a listener; FTP/FTPS and SFTP offer the same
// operations.
template <typename S>
class frontEnd : public listener {
 public:
  // Takes sole ownership of the front end's server; each listener call forwards to it unchanged.
  explicit frontEnd(std::unique_ptr<S> s) : s_(std::move(s)) {}
  std::string Addr() const override { return s_->Addr(); }
  bool Disconnect(std::string_view id) override { return s_->Disconnect(id); }
  Error Listen() override { return s_->Listen(); }
  Error Serve() override { return s_->Serve(); }
  std::vector<session::Info> SessionList() const override { return s_->SessionList(); }
  // The front end's own count type is cast to the interface's int64_t.
  int64_t Sessions() const override { return static_cast<int64_t>(s_->Sessions()); }
  Error Stop() override { return s_->Stop(); }

 private:
  const std::unique_ptr<S> s_;
};

}  // namespace

Result<std::unique_ptr<listener>> newFTP(const Params& p, const keys::TlsCertificate* cert) {
  ftpd::Options o;
  o.Config = p.server;
  o.RootDir = p.root;
  o.Users = p.store;
  o.Guard = p.guard;
  o.Log = p.log;
  // A TLS context is made only when cert is set, i.e. for "ftps"; plain FTP leaves o.TLS as
  // default.
  if (cert != nullptr) {
    auto ctx = keys::NewServerContext(*cert);
    // Context failures are wrapped as "certificate", as certificate loading in build is.
    if (!ctx.ok()) return ctx.error().Wrap("certificate");
    o.TLS = ftpd::engine::TLSConfig::Adopt(*ctx);
  }
  auto s = ftpd::New(std::move(o));
  // Errors from ftpd::New pass through without added context.
  if (!s.ok()) return s.error();
  // The concrete server is wrapped in frontEnd and returned as a plain listener, so the set never
  // sees the protocol type.
  return std::unique_ptr<listener>(std::make_unique<frontEnd<ftpd::Server>>(std::move(s).value()));
}

Result<std::unique_ptr<listener>> newSFTP(const Params& p, const keys::SshHostKey& key) {
  sftpd::Options o;
  o.Config = p.server;
  o.RootDir = p.root;
  o.Users = p.store;
  o.HostKey = key;
  o.Guard = p.guard;
  o.Log = p.log;
  // SFTP construction has no failure path here: sftpd::Server::New's result is wrapped directly,
  // and opening the socket waits for Listen.
  return std::unique_ptr<listener>(std::make_unique<frontEnd<sftpd::Server>>(sftpd::Server::New(std::move(o))));
}

}  // namespace tb::server
