// listener: what the server set needs of one protocol server (the FTP/FTPS
// and SFTP front ends), and what a front end is built from.
//
// A listener is made by its front end's factory, then made to listen
// (Listen) before any of the set's servers serves, then served on a task of
// its own (Serve) until Stop. The set owns each listener.
//
// Thread-safety: Serve runs on its own task; Addr, Disconnect, SessionList,
// Sessions and Stop may be called from any task while it runs. Stop must
// make a running Serve return (without error) and may be called once.
#ifndef TB_SERVER_LISTENER_H_
#define TB_SERVER_LISTENER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "auth/store.h"
#include "base/error.h"
#include "config/config.h"
#include "guard/guard.h"
#include "keys/keys.h"
#include "log/log.h"
#include "session/session.h"

namespace tb::server {

class listener {
 public:
  virtual ~listener() = default;
  // The listening address as "host:port" (the real port when 0 was asked).
  virtual std::string Addr() const = 0;
  // Ends the session with this id; false when there is none.
  virtual bool Disconnect(std::string_view id) = 0;
  // Opens the listening socket.
  virtual Error Listen() = 0;
  // Accepts and serves clients until Stop (ok) or a failure (the error).
  virtual Error Serve() = 0;
  // The live sessions, earliest first (Server left 0).
  virtual std::vector<session::Info> SessionList() const = 0;
  virtual int64_t Sessions() const = 0;
  // Closes the listening socket and every client connection.
  virtual Error Stop() = 0;
};

// What every front end is built from.
struct Params {
  config::ServerConfig server;
  std::string root;
  auth::Accounts store;  // shared by the servers of a set, replaced in place
  std::shared_ptr<guard::Guard> guard;  // may be null
  log::Logger log;
};

// Front-end factories. cert is set for "ftps" only.
using FTPFactory =
    std::function<Result<std::unique_ptr<listener>>(const Params& p, const keys::TlsCertificate* cert)>;
using SFTPFactory = std::function<Result<std::unique_ptr<listener>>(const Params& p, const keys::SshHostKey& key)>;

// The program's own front ends.
Result<std::unique_ptr<listener>> newFTP(const Params& p, const keys::TlsCertificate* cert);
Result<std::unique_ptr<listener>> newSFTP(const Params& p, const keys::SshHostKey& key);

}  // namespace tb::server

#endif  // TB_SERVER_LISTENER_H_
