// Server: the set of all configured file servers of one configuration,
// started and stopped as one.
//
// Start checks the root and the data folder, builds one account store for
// all servers, builds every enabled server and makes each listen before any
// serves, so that a port in use fails the whole start and leaves nothing
// running. Each server then serves on a task of its own; a serve failure is
// put on Errors() (room for one per configured server, so putting never
// waits). A server's number is its place in the configuration's "servers"
// list: slots of disabled servers stay empty and keep the numbering.
//
// A running set takes a changed configuration in place (Reconfigure): the
// servers whose own settings are unchanged keep listening with their
// sessions, the others are stopped and started anew, and the account store
// shared by all of them is replaced for the logins that follow.
//
// Ownership: the manager owns the running set (shared, so that a session
// list may finish while the set is stopped) and stops it; a stopped set is
// never restarted. The destructor stops a set that was not stopped.
//
// Thread-safety: Start, Reconfigure and Stop are called by one owner, never
// at once for one set. SessionList, Disconnect, Addr, Sessions and Errors
// may be called from any task at any time; they copy the slots under a lock
// of their own and ask the servers outside it.
#ifndef TB_SERVER_SERVER_H_
#define TB_SERVER_SERVER_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "auth/store.h"
#include "base/error.h"
#include "config/config.h"
#include "guard/guard.h"
#include "log/log.h"
#include "server/errqueue.h"
#include "server/listener.h"
#include "session/session.h"

namespace tb::server {

// Replacements for the program's front ends (tests); empty ones mean the
// program's own.
struct Options {
  FTPFactory ftp;
  SFTPFactory sftp;
};

class Server {
 public:
  // Starts every enabled server of the (effective, validated) configuration
  // or none. guard may be null. Errors: "root: ...", the account store's
  // error, "data_dir: ...", "<protocol> server on <address>: ...".
  static Result<std::shared_ptr<Server>> Start(const config::Config& cfg, std::shared_ptr<guard::Guard> guard,
                                               log::Logger log, Options options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Stops every server in order, and waits for their serving tasks; the
  // joined errors of those that failed to stop. A second call gives ok. An
  // FTP server's clients may still be ending on return (its destruction
  // waits for them); an SFTP server's have ended.
  Error Stop();
  // The sessions of all servers, grouped by server in configuration order,
  // with Server set to the server's number.
  std::vector<session::Info> SessionList() const;
  // Closes the session with this id on whichever server has it and logs
  // "disconnect_forced"; false (nothing logged) when none has it.
  bool Disconnect(std::string_view id);
  // Serve failures, "<protocol> server: <cause>".
  const std::shared_ptr<ErrorQueue>& Errors() const { return errs_; }
  // The listening address of server i; empty for a disabled server or an i
  // out of range.
  std::string Addr(size_t i) const;
  // The number of sessions of server i; 0 for a disabled server or an i
  // out of range.
  int64_t Sessions(size_t i) const;

  // What Reconfigure did.
  struct Changes {
    // Servers of the new configuration that were started, by number.
    std::vector<size_t> Started;
    // Servers of the old configuration that were stopped, by old number.
    std::vector<size_t> Stopped;
    // The sessions the stopped servers had, numbered as before.
    std::vector<session::Info> Closed;
  };
  // Puts the (effective, validated) configuration next into effect while
  // the set runs. from holds, for each server of next, the number of the
  // running server that goes on serving as it (its settings unchanged), or
  // -1. Every running server that no entry names is stopped ("stopped"
  // with its protocol and address); the account store is replaced; every
  // enabled server of next without a running one is built and made to
  // listen ("listening") and then serves. *out tells what was done, also on
  // failure ("root: ...", the store's error, "data_dir: ...", "<protocol>
  // server on <address>: ..."), after which the set is left part-changed
  // and the caller stops it. The stopped servers wait in Retired.
  Error Reconfigure(const config::Config& next, const std::vector<int>& from, Changes* out);
  // Takes the servers stopped by Reconfigure. Letting go of them may wait
  // for their last clients' threads, so the caller does it off its lock.
  std::vector<std::shared_ptr<listener>> TakeRetired();

 private:
  Server(const config::Config& cfg, std::shared_ptr<guard::Guard> guard, log::Logger log, Options options);
  // The listeners of the slots (null for empty slots), copied.
  std::vector<std::shared_ptr<listener>> slots() const;
  // Builds server i of cfg and makes it listen, logging "listening".
  // REQUIRES: mu_ held.
  Result<std::shared_ptr<listener>> open(const config::Config& cfg, size_t i, const std::string& dataDir);
  // Starts the task that serves l. REQUIRES: mu_ held.
  void serve(const std::shared_ptr<listener>& l, const std::string& proto);
  // Stops l and waits for its serving task. REQUIRES: mu_ held.
  Error stopOne(const std::shared_ptr<listener>& l);

  const log::Logger log_;
  const std::shared_ptr<guard::Guard> guard_;
  const Options options_;
  const std::shared_ptr<ErrorQueue> errs_;

  mutable std::mutex slotsMu_;  // taken alone, briefly
  std::vector<std::shared_ptr<listener>> listeners_;  // guarded by slotsMu_; written under mu_ too

  std::mutex mu_;  // serialises Reconfigure and Stop
  config::Config cfg_;                                  // guarded by mu_; what the slots run
  std::vector<std::string> protos_;                     // guarded by mu_
  auth::Accounts accounts_;                             // set once by Start; its store replaced under mu_
  std::map<const listener*, std::thread> tasks_;        // guarded by mu_; serving tasks
  std::vector<std::shared_ptr<listener>> retired_;      // guarded by mu_
  bool stopped_ = false;                                // guarded by mu_
};

// Builds one server of the configuration's protocol: loads the certificate
// ("certificate: ...") for "ftps" and the host key ("host key: ...") for
// "sftp" from the data folder, then calls the front end's factory.
// "unknown protocol %q" for anything else.
Result<std::unique_ptr<listener>> build(const Params& p, const std::string& dataDir, const Options& options);

}  // namespace tb::server

#endif  // TB_SERVER_SERVER_H_
