// The administration page as the program runs it: HTTPS with the data
// folder's certificate unless bound to a loopback address.
#include <thread>
#include <utility>

#include "admin/backend.h"
#include "admin/server.h"
#include "base/netaddr.h"
#include "cmd/program.h"
#include "core/manager.h"
#include "keys/keys.h"
#include "log/events.h"
#include "logbuf/buffer.h"

namespace tb::cmd {

namespace {

class runningPage : public adminPage {
 public:
  runningPage(std::unique_ptr<admin::Server> srv, log::Logger log);
  ~runningPage() override;
  Error Stop() override;
  std::string URL() const override;

 private:
  std::unique_ptr<admin::Server> srv_;
  std::thread serving_;
  bool stopped_ = false;
};

runningPage::runningPage(std::unique_ptr<admin::Server> srv, log::Logger log) : srv_(std::move(srv)) {
  admin::Server* s = srv_.get();
  serving_ = std::thread([s, log] {
    if (Error e = s->Serve(); !e.ok()) log.Log(log::events::kAdminFailed, {log::Str("error", e.message())});
  });
}

runningPage::~runningPage() {
  if (!stopped_) (void)Stop();
  if (serving_.joinable()) serving_.join();
}

Error runningPage::Stop() {
  stopped_ = true;
  Error e = srv_->Stop();
  if (serving_.joinable()) serving_.join();
  return e;
}

std::string runningPage::URL() const { return srv_->URL(); }

}  // namespace

Result<std::unique_ptr<adminPage>> startAdmin(const config::Config& cfg, core::Manager* mgr,
                                              std::shared_ptr<logbuf::Buffer> logs, const log::Logger& log) {
  // REQUIRES: cfg.Admin is set.
  const config::AdminConfig& section = *cfg.Admin;
  admin::Options opts;
  // An address that does not read as an IP address counts as not loopback,
  // so a host name never gets the page without TLS.
  const auto ip = IPAddr::Parse(section.Bind);
  if (!ip || !ip->IsLoopback()) {
    auto dir = config::DataPath(cfg);
    if (!dir.ok()) return dir.error();
    auto cert = keys::Certificate(*dir, "", "");
    if (!cert.ok()) return cert.error().Wrap("certificate");
    opts.TLS = std::move(*cert);
  }
  opts.Config = section;
  opts.Manager = admin::FromCore(mgr);
  opts.Logs = std::move(logs);
  opts.Log = log;
  auto srv = admin::Server::New(std::move(opts));
  if (!srv.ok()) return srv.error();
  if (Error e = (*srv)->Listen(); !e.ok()) return e;
  auto page = std::make_unique<runningPage>(std::move(*srv), log);
  log.Log(log::events::kAdminListening, {log::Str("url", page->URL())});
  return std::unique_ptr<adminPage>(std::move(page));
}

}  // namespace tb::cmd
