// Server: one configured FTP or FTPS listener of the program. The protocol
// is spoken by the engine (ftpd/engine); this is the program's side of it:
// the engine's settings, its callbacks (a client arrived, logs in, leaves,
// asks for TLS), each logged-in client's confined file system, the
// server's sessions, and the filter that keeps the engine's chatter out of
// the activity log.
//
// Lifecycle: New -> Listen -> Serve (on its own thread) -> Stop; a server is
// not reused after Stop. Owned by the server set, which joins the Serve
// thread before destroying the server. Stop, Addr, Sessions, SessionList
// and Disconnect may be called from any thread.
#ifndef TB_FTPD_FTPD_H_
#define TB_FTPD_FTPD_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "auth/store.h"
#include "base/error.h"
#include "config/config.h"
#include "ftpd/engine/server.h"
#include "ftpd/engine/tls.h"
#include "guard/guard.h"
#include "log/log.h"
#include "session/session.h"

namespace tb::ftpd {

class driver;

struct Options {
  config::ServerConfig Config;
  std::string RootDir;
  auth::Accounts Users;
  // For "ftps" only: the certificate context (TLS 1.2 minimum), for example
  // engine::TLSConfig::Adopt(keys::NewServerContext(cert)).
  std::shared_ptr<engine::TLSConfig> TLS;
  std::shared_ptr<guard::Guard> Guard;  // may be null
  log::Logger Log;
};

class Server {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listening socket (behind the guard, if any) and checks the
  // engine's settings; on failure nothing stays open.
  Error Listen();
  // Runs the accept loop until Stop; ok after a stop, else the engine's
  // error. REQUIRES: Listen succeeded.
  Error Serve();
  // Stops accepting, then closes every client connection. It does not wait
  // for the clients' threads: each ends on its own and logs "disconnect";
  // the destructor waits for them.
  Error Stop();
  // The listening address ("127.0.0.1:2121"); empty before Listen.
  std::string Addr() const;
  size_t Sessions() const;
  std::vector<session::Info> SessionList() const;
  bool Disconnect(std::string_view id);

 private:
  friend Result<std::unique_ptr<Server>> New(Options options);
  Server() = default;
  std::unique_ptr<driver> d;
  std::unique_ptr<engine::Server> srv;
  std::unique_ptr<guard::GuardListener> listener_;
};

// Makes the engine's settings, the driver and the engine's server; listens
// on nothing yet. Fails with "ftps: no TLS configuration" for an "ftps"
// server without TLS, or with the passive range's error.
Result<std::unique_ptr<Server>> New(Options options);

}  // namespace tb::ftpd

#endif  // TB_FTPD_FTPD_H_
