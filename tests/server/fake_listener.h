// fakeListener: a protocol server for tests of the server set and the
// manager. It really listens (behind the guard when one is given), keeps a
// session for every accepted connection until the peer closes it or the
// session is disconnected, and can be told to fail while serving or on
// stop.
#ifndef TB_TESTS_SERVER_FAKE_LISTENER_H_
#define TB_TESTS_SERVER_FAKE_LISTENER_H_

#include <atomic>
#include <chrono>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "guard/listener.h"
#include "platform/socket.h"
#include "server/server.h"
#include "session/session.h"

namespace tb::server::testing {

// A TCP client connection to "host:port"; not valid on failure.
platform::Socket dialTCP(const std::string& addr);
// What recv would say for a read into buf from a non-blocking socket (as
// dialTCP makes): the bytes read, 0 at the peer's end, -1 on an error or when
// nothing came within wait.
int recvSome(platform::Socket& s, char* buf, size_t n, std::chrono::seconds wait = std::chrono::seconds(30));
// A name no other test process uses at the same time.
std::string uniqueName();
class fakeListener : public listener {
 public:
  explicit fakeListener(Params p) : p_(std::move(p)), reg_(p_.server.Protocol) {}
  ~fakeListener() override {
    (void)Stop();
    if (hold_.valid()) hold_.wait();
  }

  std::string Addr() const override { return l_ ? l_->Addr() : ""; }
  bool Disconnect(std::string_view id) override { return reg_.Disconnect(id); }
  Error Listen() override {
    auto fd = guard::ListenTCP(p_.server.Addr());
    if (!fd.ok()) return fd.error();
    l_ = std::make_unique<guard::GuardListener>(std::move(fd).value(), p_.guard, p_.server.Protocol);
    return Error();
  }
  Error Serve() override {
    for (;;) {
      auto c = l_->Accept();
      if (!c.ok()) {
        std::lock_guard lock(mu_);
        return failure_.ok() && c.error().Is(ErrorKind::kClosed) ? Error() : failure_;
      }
      std::shared_ptr<guard::Conn> conn = std::move(c).value();
      auto s = reg_.Add(conn->RemoteAddr(), [conn] { conn->Shutdown(); });
      s->SetUser("fake");
      std::lock_guard lock(mu_);
      if (stopped_) {  // Stop already closed the sessions it knew of
        conn->Shutdown();
        reg_.Remove(*s);
        continue;
      }
      conns_.emplace_back([this, conn, s] {
        char buf[256];
        if (conn->socket().SetNonBlocking(true).ok()) {
          while (recvSome(conn->socket(), buf, sizeof buf, std::chrono::hours(1)) > 0) {
          }
        }
        reg_.Remove(*s);
        (void)conn->Close();
      });
    }
  }
  std::vector<session::Info> SessionList() const override { return reg_.List(); }
  int64_t Sessions() const override { return static_cast<int64_t>(reg_.Len()); }
  Error Stop() override {
    if (stopped_.exchange(true)) return Error();
    if (l_) (void)l_->Close();
    reg_.CloseAll();
    std::list<std::thread> conns;
    {
      std::lock_guard lock(mu_);
      conns.swap(conns_);
    }
    for (auto& t : conns) t.join();
    return stopErr_;
  }

  // Makes Serve return err (as a broken accept loop would).
  void Fail(Error err) {
    {
      std::lock_guard lock(mu_);
      failure_ = std::move(err);
    }
    (void)l_->Close();
  }
  void SetStopError(Error err) { stopErr_ = std::move(err); }
  // Makes destruction wait for f, as an FTP server's waits for clients that
  // are still ending after its Stop.
  void HoldDestruction(std::shared_future<void> f) { hold_ = std::move(f); }
  const Params& params() const { return p_; }
  bool stopped() const { return stopped_; }

 private:
  const Params p_;
  session::Registry reg_;
  std::unique_ptr<guard::GuardListener> l_;
  std::mutex mu_;
  Error failure_;                 // guarded by mu_
  std::list<std::thread> conns_;  // guarded by mu_
  std::atomic<bool> stopped_{false};
  Error stopErr_;
  std::shared_future<void> hold_;
};

// Options whose factories make fakeListeners and remember them in made
// (owned by the set; valid while it lives).
struct fakeFactory {
  std::mutex mu;
  std::vector<fakeListener*> made;
  std::vector<bool> hadCert;

  Options options() {
    Options o;
    o.ftp = [this](const Params& p, const keys::TlsCertificate* cert) -> Result<std::unique_ptr<listener>> {
      auto l = std::make_unique<fakeListener>(p);
      std::lock_guard lock(mu);
      made.push_back(l.get());
      hadCert.push_back(cert != nullptr);
      return std::unique_ptr<listener>(std::move(l));
    };
    o.sftp = [this](const Params& p, const keys::SshHostKey&) -> Result<std::unique_ptr<listener>> {
      auto l = std::make_unique<fakeListener>(p);
      std::lock_guard lock(mu);
      made.push_back(l.get());
      hadCert.push_back(false);
      return std::unique_ptr<listener>(std::move(l));
    };
    return o;
  }
  fakeListener* at(size_t i) {
    std::lock_guard lock(mu);
    return i < made.size() ? made[i] : nullptr;
  }
};

// A port that was free a moment ago.
int freePort();

}  // namespace tb::server::testing

#endif  // TB_TESTS_SERVER_FAKE_LISTENER_H_
