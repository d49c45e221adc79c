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
// Ownership: the manager owns the running set (shared, so that a session
// list may finish while the set is stopped) and stops it; a set is never
// restarted. The destructor stops a set that was not stopped.
//
// Thread-safety: Start and Stop are called by one owner, never at once for
// one set. SessionList, Disconnect, Addr, Sessions and Errors may be called
// from any task at any time; they touch only the fixed slots.
#ifndef TB_SERVER_SERVER_H_
#define TB_SERVER_SERVER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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

 private:
  Server(log::Logger log, size_t n);
  // Stops the filled slots in order; the joined errors.
  Error stopListeners();

  const log::Logger log_;
  // Fixed once Start returns.
  std::vector<std::unique_ptr<listener>> listeners_;
  std::vector<std::string> protos_;
  const std::shared_ptr<ErrorQueue> errs_;

  std::mutex mu_;  // serialises Stop
  std::vector<std::thread> tasks_;  // guarded by mu_
  bool stopped_ = false;            // guarded by mu_
};

// Builds one server of the configuration's protocol: loads the certificate
// ("certificate: ...") for "ftps" and the host key ("host key: ...") for
// "sftp" from the data folder, then calls the front end's factory.
// "unknown protocol %q" for anything else.
Result<std::unique_ptr<listener>> build(const Params& p, const std::string& dataDir, const Options& options);

}  // namespace tb::server

#endif  // TB_SERVER_SERVER_H_
