// Server: one configured SFTP listener.
//
// It listens behind the connection guard, serves each admitted connection
// on its own thread through the SSH transport (SshServer), checks passwords
// and public keys against the account store and the guard's bans, gives
// each signed-in client its confined file system (vfs::FS) through the SFTP
// handlers, keeps the live connections in a session registry, and on Stop
// closes them all and waits for them.
//
// Owned by the server set. Thread-safety: every public operation may be
// called from any thread. mu_ guards ln_, conns_ and stopped_; it is never
// held while waiting for connection threads, logging or calling out.
#ifndef TB_SFTPD_SERVER_H_
#define TB_SFTPD_SERVER_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "auth/store.h"
#include "base/error.h"
#include "base/gate.h"
#include "config/config.h"
#include "guard/guard.h"
#include "guard/listener.h"
#include "keys/keys.h"
#include "log/log.h"
#include "session/session.h"
#include "sftpd/ssh_server.h"

namespace tb::sftpd {

struct Options {
  config::ServerConfig Config;                // bind, port, idle minutes
  std::string RootDir;                        // the shared root folder
  std::shared_ptr<const auth::Store> Users;   // the account store
  keys::SshHostKey HostKey;                   // the host key
  std::shared_ptr<guard::Guard> Guard;        // the connection guard, or null
  log::Logger Log;                            // the program's logger
};

class Server {
 public:
  // Makes the server (no socket yet); cannot fail.
  static std::unique_ptr<Server> New(Options options);
  // Stops the server if it still runs.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listening socket (behind the guard when there is one) and
  // readies the SSH transport with the host key.
  Error Listen();
  // The accept loop: returns ok once stopped, else the accept error.
  // REQUIRES: Listen succeeded.
  Error Serve();
  // Stops accepting, closes every connection and waits until every
  // connection thread has ended; returns the error of closing the socket.
  Error Stop();
  // The listening address, or empty before Listen.
  std::string Addr() const;

  size_t Sessions() const { return sessions_.Len(); }
  std::vector<session::Info> SessionList() const { return sessions_.List(); }
  bool Disconnect(std::string_view id) { return sessions_.Disconnect(id); }

  // Tests only: shorter keep-alive ticks.
  void TEST_SetKeepalive(std::chrono::milliseconds every) { keepaliveEvery_ = every; }

 private:
  struct conn;
  explicit Server(Options options);

  // Registers a connection; false once stopped.
  bool track(const std::shared_ptr<conn>& c);
  void untrack(const std::shared_ptr<conn>& c);
  void handle(const std::shared_ptr<conn>& c);
  bool password(conn& c, const ConnMeta& meta, std::string_view pw);
  bool publickey(conn& c, const ConnMeta& meta, ssh_key_struct* key, bool verified);
  void badSignature(conn& c, const ConnMeta& meta, BadSignature why);
  void loggedIn(conn& c, const auth::User* u, const char* method);
  Result<engine::Handlers> login(conn& c, const ConnMeta& meta);

  const Options opts_;
  const log::Logger log_;  // opts_.Log with "proto" = "sftp"
  session::Registry sessions_{"sftp"};
  const std::chrono::milliseconds idle_;
  std::chrono::milliseconds keepaliveEvery_{std::chrono::seconds(30)};
  const int keepaliveMissed_ = 3;
  ReportGate threadGate_;  // refusals for want of a thread, once a minute

  std::unique_ptr<SshServer> ssh_;  // set by Listen

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::unique_ptr<guard::GuardListener> ln_;            // guarded by mu_
  std::map<conn*, std::shared_ptr<conn>> conns_;        // guarded by mu_
  bool stopped_ = false;                                // guarded by mu_
  int wg_ = 0;                                          // connection threads, guarded by mu_
  uint64_t nextId_ = 1;                                 // guarded by mu_
};

}  // namespace tb::sftpd

#endif  // TB_SFTPD_SERVER_H_
