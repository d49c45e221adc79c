// Server: the FTP/FTPS protocol engine. It takes connections from an accept
// function, runs one thread per control connection (plus one per running
// transfer), speaks the protocol, and calls the Driver for settings, TLS,
// greetings, logins and departures.
//
// Owned by the front end. Serve runs on one thread; Stop, CloseClient and
// Clients may be called from any thread. The Driver must outlive the Server.
#ifndef TB_FTPD_ENGINE_SERVER_H_
#define TB_FTPD_ENGINE_SERVER_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "base/error.h"
#include "base/gate.h"
#include "ftpd/engine/conn.h"
#include "ftpd/engine/driver.h"
#include "log/log.h"

namespace tb::ftpd::engine {

class ControlSession;

class Server {
 public:
  // Returns the next connection; an error of kind kClosed (or any error
  // after Stop) ends Serve without error.
  using AcceptFn = std::function<Result<Accepted>()>;

  // REQUIRES: driver outlives the server.
  Server(Driver* driver, log::Logger logger);
  // Stops and waits for every client thread: they use the server and the
  // driver until their last step.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Fetches the settings from the driver and checks them (the public host
  // must be an IPv4 address, the passive range ordered). Serve calls it
  // when it has not been called.
  Error Init();
  // Accepts and serves connections until accept reports the end or Stop is
  // called. Returns accept's error otherwise.
  Error Serve(AcceptFn accept);
  // Closes every client connection and returns; the clients' threads end
  // on their own (a thread inside a password check ends after it). The
  // caller ends its accept function itself (for instance by closing its
  // listener); connections accepted afterwards are closed at once.
  void Stop();
  // Waits until every client thread has ended.
  void Wait();
  // Closes one client's connection; false when no such client.
  bool CloseClient(uint32_t id);
  // Connected clients.
  size_t Clients() const;

  // For clients.
  const Settings& settings() const { return settings_; }
  Driver& driver() const { return *driver_; }
  const log::Logger& logger() const { return log_; }

 private:
  friend class ControlSession;
  void Finished(uint32_t id);
  uint32_t NextIdLocked();

  Driver* driver_;
  log::Logger log_;
  Settings settings_;  // constant after Init
  bool inited_ = false;
  ReportGate threadGate_;  // refusals for want of a thread, once a minute

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;                                  // guarded by mu_
  uint32_t next_id_ = 1;                                   // guarded by mu_
  std::map<uint32_t, std::shared_ptr<ControlSession>> clients_;  // guarded by mu_
};

}  // namespace tb::ftpd::engine

#endif  // TB_FTPD_ENGINE_SERVER_H_
