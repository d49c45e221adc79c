// Options: what the administration server is built from.
//
// Values; copied into the server and its handler at construction.
#ifndef TB_ADMIN_OPTIONS_H_
#define TB_ADMIN_OPTIONS_H_

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "admin/backend.h"
#include "base/timefmt.h"
#include "config/config.h"
#include "keys/keys.h"
#include "log/log.h"
#include "logbuf/buffer.h"

namespace tb::admin {

// The HTTP layer's limits, each a total for its phase. Tests shorten them.
struct Limits {
  // From the first byte of a request (or the connection's start, TLS
  // handshake included) to the end of its header.
  std::chrono::milliseconds header{10'000};
  // From the first byte of a request to the end of its body.
  std::chrono::milliseconds read{30'000};
  // Writing one whole answer, a streamed export included.
  std::chrono::milliseconds write{60'000};
  // A kept-alive connection waiting for its next request.
  std::chrono::milliseconds idle{120'000};
  // How long Stop waits for requests in progress.
  std::chrono::milliseconds shutdown{3'000};
};

struct Options {
  config::AdminConfig Config;
  std::shared_ptr<admin::Manager> Manager;
  std::shared_ptr<logbuf::Buffer> Logs;
  // The certificate to serve HTTPS with; none for plain HTTP.
  std::optional<keys::TlsCertificate> TLS;
  log::Logger Log;

  // Hooks: the clock of sign-in sessions and lock-outs (default: the system
  // clock) and the HTTP limits.
  std::function<SysTime()> now;
  Limits limits;
};

}  // namespace tb::admin

#endif  // TB_ADMIN_OPTIONS_H_
