// Server: the administration page's HTTP or HTTPS server. It accepts
// connections on its own I/O threads, reads each request within the limits
// (header, whole request, answer, idle keep-alive, each a total), hands it
// to the Handler on a small pool of worker threads (operations may block:
// bcrypt, starting the file servers) and writes the answer back, streaming
// bodies that are produced piecewise (the CSV export).
//
// Ownership: the program builds one Server (New), calls Listen, runs Serve
// on a thread of its own and calls Stop from another; the destructor stops
// it too.
// Thread-safety: Stop and URL may be called from any thread while Serve
// runs; New, Listen and Serve are called once each, in that order.
#ifndef TB_ADMIN_SERVER_H_
#define TB_ADMIN_SERVER_H_

#include <memory>
#include <string>

#include "admin/handler.h"
#include "admin/options.h"
#include "base/error.h"

namespace tb::admin {

class Server {
 public:
  // The server with its handler (NewHandler's error unchanged); nothing
  // listens yet. A TLS certificate that cannot be used gives its error.
  static Result<std::unique_ptr<Server>> New(Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listener on the administration address (port 0: any free
  // one).
  Error Listen();
  // Serves until Stop; ok after Stop, else the failure.
  // REQUIRES: Listen succeeded.
  Error Serve();
  // "http://" or "https://", the listener's address, "/".
  std::string URL() const;
  // Stops accepting, closes idle connections and waits for requests in
  // progress for at most the shutdown limit (3 seconds); a kTimeout error
  // when some were still running then (their connections are closed).
  Error Stop();

  // For tests: the handler.
  Handler& TEST_Handler();

 private:
  struct impl;
  explicit Server(std::unique_ptr<impl> p);
  std::unique_ptr<impl> impl_;
};

}  // namespace tb::admin

#endif  // TB_ADMIN_SERVER_H_
