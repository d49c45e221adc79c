// driver: the object whose operations the FTP engine calls for one server:
// settings, TLS, a client's arrival, login and departure. It keeps this
// server's session registry and the map from the engine's client ids to
// sessions.
//
// Callbacks run on the clients' own threads, many at once. mu_ guards only
// clients_ and is held for map access alone; the registry has its own lock.
#ifndef TB_FTPD_DRIVER_H_
#define TB_FTPD_DRIVER_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "ftpd/engine/driver.h"
#include "ftpd/engine/server.h"
#include "ftpd/ftpd.h"
#include "session/session.h"

namespace tb::ftpd {

class driver : public engine::Driver {
 public:
  // REQUIRES: options checked by New (TLS present for "ftps").
  driver(Options opts, engine::Settings settings);

  engine::Settings GetSettings() override { return settings_; }
  Result<std::shared_ptr<engine::TLSConfig>> GetTLSConfig() override;
  Result<std::string> ClientConnected(engine::ClientContext& client) override;
  Result<std::shared_ptr<engine::FileSystem>> AuthUser(engine::ClientContext& client, const std::string& user,
                                                       const std::string& password) override;
  void LoginTimedOut(engine::ClientContext& client, std::chrono::seconds grace) override;
  void ClientDisconnected(engine::ClientContext& client) override;

  // The engine whose clients the sessions close. Set once, before serving.
  void SetEngine(engine::Server* srv) { engine_ = srv; }
  session::Registry& sessions() { return sessions_; }
  const session::Registry& sessions() const { return sessions_; }
  const Options& opts() const { return opts_; }
  const log::Logger& log() const { return log_; }

 private:
  // Closes the FS kept in the client's slot, if any, and empties the slot.
  void closeSession(engine::ClientContext& client);

  const Options opts_;
  const engine::Settings settings_;
  const log::Logger log_;
  session::Registry sessions_;
  engine::Server* engine_ = nullptr;

  std::mutex mu_;
  std::map<uint32_t, std::shared_ptr<session::Session>> clients_;  // guarded by mu_
};

}  // namespace tb::ftpd

#endif  // TB_FTPD_DRIVER_H_
