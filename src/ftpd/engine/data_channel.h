// DataChannel: the data side of one FTP client. It holds what the next
// transfer connects through (a passive listener or an active target) and
// runs that transfer on a thread of its own: it accepts or connects within
// the data timeout, takes only the client's own address, runs TLS on the
// data connection when asked (resuming the control connection's session
// where that is required), copies the bytes (the file straight to the
// socket where the system offers it) and ends with the reply the control
// connection owes.
//
// Owned by the client's ControlSession. The control thread makes every call
// except Close, which may come from any thread. The transfer thread hands
// its outcome back through Done(), a waker the control thread waits on
// beside the control connection. mu_ guards the sockets Close and Abort
// shut down from outside, the closed flag and the outcome.
#ifndef TB_FTPD_ENGINE_DATA_CHANNEL_H_
#define TB_FTPD_ENGINE_DATA_CHANNEL_H_

#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/netaddr.h"
#include "ftpd/engine/addr.h"
#include "ftpd/engine/conn.h"
#include "ftpd/engine/driver.h"
#include "ftpd/engine/listing.h"
#include "log/log.h"
#include "platform/socket.h"
#include "platform/thread.h"
#include "platform/waker.h"

namespace tb::ftpd::engine {

class DataChannel {
 public:
  // What the transfer thread does once the data connection is open.
  struct Job {
    enum class Kind { kSend, kReceive, kSendText, kSendDir };
    Kind kind = Kind::kSend;
    std::unique_ptr<File> file;             // kSend / kReceive
    std::string text;                       // kSendText
    std::unique_ptr<DirReader> dir;         // kSendDir: read batch by batch
    ListFormat format = ListFormat::kLong;  // kSendDir
    std::string prefix;                     // kSendDir: NLST name prefix
    int64_t offset = 0;                     // kSend: where reading starts
    std::string path;                       // for STAT and the log
  };
  // The reply that ends a transfer.
  struct Outcome {
    int code = 0;
    std::string text;
  };

  // local and peer are the control connection's two ends: listeners and
  // connects use the local address, and only the peer's address may make
  // or take a data connection. tls_session_context is the control
  // connection's (see TLSOptions), empty when data connections need not
  // resume its session.
  // REQUIRES: settings and log's handler outlive the channel.
  DataChannel(const Settings& settings, log::Logger log, IPAddr local, IPAddr peer, std::string tls_session_context);
  // Waits for a transfer still running.
  ~DataChannel();
  DataChannel(const DataChannel&) = delete;
  DataChannel& operator=(const DataChannel&) = delete;

  // --- The next transfer's connection (PASV, EPSV, PORT, EPRT).
  // Opens a passive listener on the local address, in the passive port
  // range when one is set; *bound is where it listens.
  Error Listen(HostPort* bound);
  // The next transfer connects to target.
  // REQUIRES: target is the peer's address (checked by the caller, who
  // answers the command).
  void SetTarget(const HostPort& target) { active_ = target; }
  // True when a listener or a target is set.
  bool Ready() const { return pasv_.valid() || active_.has_value(); }
  // Drops the listener and the target.
  void Clear();

  // --- The transfer.
  // Makes what a transfer needs besides its connection: the waker, made at
  // the first transfer so that a client that never transfers holds one
  // descriptor only.
  Error Prepare();
  // Starts job on its own thread with the listener or target, which it
  // takes; the data connection runs TLS on tls when that is not null. On
  // failure (no thread) the job's file is closed with the error.
  // REQUIRES: Prepare succeeded and no transfer runs.
  Error Start(Job job, SSL_CTX* tls);
  bool Running() const { return running_; }
  // Raised once the running transfer has its outcome; nullptr when no
  // transfer runs.
  const platform::Waker* Done() const { return running_ ? wake_.get() : nullptr; }
  // Waits for the running transfer to end; its outcome, if one runs.
  std::optional<Outcome> Finish();
  // Stops the running transfer and waits for it; its outcome if it had
  // one.
  std::optional<Outcome> Abort();
  // The running transfer's path and the bytes it has moved so far.
  const std::string& Path() const { return path_; }
  int64_t Bytes() const { return bytes_.load(); }

  // Ends the running transfer and every later one; safe from any thread,
  // any number of times.
  void Close();

 private:
  // The transfer thread's body.
  Outcome Run(Job& job, platform::Socket& listener, const std::optional<HostPort>& target, SSL_CTX* tls);
  Result<platform::Socket> AcceptPassive(platform::Socket& listener);
  Result<platform::Socket> ConnectActive(const HostPort& target);
  // The TLS handshake of a data connection. Under require_tls_reuse it
  // also fails, setting *not_resumed, unless the connection resumed this
  // client's own session.
  Error Handshake(Conn& conn, SSL_CTX* tls, bool* not_resumed);
  // The copy itself, once the connection is open; closes the job's file.
  void Transfer(Job& job, Conn& conn, Outcome* out);
  // Makes *slot name s (or nothing) for Close and Abort to shut down;
  // shuts s down at once when the channel is closing or aborting.
  void Register(platform::Socket** slot, platform::Socket* s);
  // Joins the transfer thread and takes its outcome.
  std::optional<Outcome> Collect();

  // Constant after construction.
  const Settings& settings_;
  const log::Logger log_;
  const IPAddr local_;
  const IPAddr peer_;
  const std::string tls_session_context_;

  // Control thread only.
  platform::Socket pasv_;           // passive listener waiting for a transfer
  std::optional<HostPort> active_;  // PORT/EPRT target
  std::unique_ptr<platform::Waker> wake_;
  platform::Thread thread_;
  bool running_ = false;
  std::string path_;

  std::atomic<bool> abort_{false};
  std::atomic<int64_t> bytes_{0};

  std::mutex mu_;
  bool closed_ = false;                      // guarded by mu_
  platform::Socket* data_listen_ = nullptr;  // guarded by mu_
  platform::Socket* data_ = nullptr;         // guarded by mu_
  std::optional<Outcome> outcome_;           // guarded by mu_
};

}  // namespace tb::ftpd::engine

#endif  // TB_FTPD_ENGINE_DATA_CHANNEL_H_
