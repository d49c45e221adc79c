// SshServer: the SSH-2 transport of the SFTP server, built on libssh.
//
// It takes connections that are already accepted and admitted (by the
// caller's accept source, e.g. behind the connection guard), runs the
// handshake with password authentication (and public keys when the
// connection asks for them), accepts session channels with the "sftp"
// subsystem only, and drives one SFTP engine per such channel. It
// watches each connection for idleness and unanswered keep-alives, and can
// end one connection (Disconnect) or all of them (Stop) from any thread.
//
// Owned by the SFTP front end. Thread-safe: every connection runs on its own
// thread; the tracking of connections is guarded by mu_.
#ifndef TB_SFTPD_SSH_SERVER_H_
#define TB_SFTPD_SSH_SERVER_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/fdbudget.h"
#include "log/log.h"
#include "platform/socket.h"
#include "sftpd/engine/engine.h"
#include "sftpd/engine/handlers.h"

struct ssh_key_struct;

namespace tb::sftpd {

// What is known about a connection when the callbacks run.
struct ConnMeta {
  uint64_t id = 0;
  std::string remote;  // address with port
  std::string user;    // the SSH user name (empty before authentication)
  // The time the client has for the handshake and authentication together,
  // whatever it sends meanwhile; when it passes, "login_timeout" is logged.
  // 0: only the transport's handshake limit applies. The shorter of the two
  // wins.
  std::chrono::milliseconds login_grace{0};
  // Offer public-key authentication besides passwords.
  bool publickey = false;
};

// Why libssh refused a signed public-key request on its own.
enum class BadSignature {
  kWrong,    // the signature does not verify
  kRsaSha1,  // an RSA signature with SHA-1 ("ssh-rsa"), which is not taken
};

// What the transport asks of its user for one connection. All are called on
// the connection's thread.
struct ConnCallbacks {
  // Checks a password; true accepts.
  std::function<bool(const ConnMeta& meta, std::string_view password)> password;
  // Whether meta.user may log in with `key`. `verified` is false for a
  // client's probe ("would this key do?"): true then only says so, and the
  // client signs next. Once libssh has verified the client's signature it
  // is true, and true logs the client in. A refused key is no failed
  // attempt: clients offer the keys they have one after another. Only
  // called when meta.publickey is set.
  std::function<bool(const ConnMeta& meta, ssh_key_struct* key, bool verified)> publickey;
  // A signed public-key request refused before it reached `publickey`
  // (for meta.user); the connection ends after it. May be empty.
  std::function<void(const ConnMeta& meta, BadSignature why)> bad_signature;
  // After authentication: the handlers every SFTP channel of this
  // connection uses, or an error that ends the connection. Called once.
  std::function<Result<engine::Handlers>(const ConnMeta& meta)> on_login;
  // After the connection's channels have all ended, before the transport
  // closes (e.g. to close the client's file system). May be empty.
  std::function<void(const ConnMeta& meta)> on_logout;
};

// How the serving of one connection ended.
enum class EndReason {
  kClientClosed,      // the client disconnected or ended its channels
  kHandshakeFailed,   // key exchange or authentication failed or timed out
  kAuthFailed,        // too many failed authentication attempts
  kLoginRefused,      // on_login refused after a good password
  kLoginTimeout,      // not authenticated within the login grace time
  kIdleTimeout,
  kKeepaliveTimeout,
  kStopped,           // Disconnect or Stop
  kLimit,             // the client broke a limit (its window, packet sizes)
  kError,             // the connection broke
};

std::string_view EndReasonText(EndReason r);

struct SshServerOptions {
  // The host key in OpenSSH private-key form (as written by the key unit).
  std::string host_key;
  // Sent as "SSH-2.0-" followed by this text.
  std::string version = "tarnbay";
  int max_auth_tries = 3;
  // Public keys a client may offer that are refused before its connection
  // ends (they are not counted as attempts).
  int max_refused_keys = 16;
  std::chrono::milliseconds handshake_timeout{std::chrono::seconds(30)};
  // 0: no idle watch.
  std::chrono::milliseconds idle{0};
  // For the "minutes" of the "idle_timeout" event.
  int64_t idle_minutes = 0;
  std::chrono::milliseconds keepalive_every{std::chrono::seconds(30)};
  int keepalive_missed = 3;
  // How long a client gets to disconnect after its last channel closed.
  std::chrono::milliseconds close_grace{std::chrono::seconds(10)};
  // Limits of each SFTP engine (input kept, output waiting); its
  // max_handles is the budget of a whole connection, shared by its
  // channels.
  engine::EngineOptions engine;
  // Whether the process can spare a descriptor for a handle beyond a
  // connection's first few (see engine::HandleBudget).
  std::function<bool()> handle_room = [] { return platform::FdRoom(platform::FdShare::kFile); };
  // Session channels open at once per connection (until the client has
  // closed them). Each SFTP channel may hold a few MiB of buffers, so this
  // bounds a connection's memory.
  int max_channels = 2;
  // Carries "proto"; "remote" and "user" are added per connection for
  // "idle_timeout", "keepalive_timeout" and "login_timeout".
  log::Logger log;

  // Used when the host key text is empty: a fresh private key object, which
  // the transport then owns.
  std::function<Result<ssh_key_struct*>()> new_host_key;

  // The connection callbacks used by Serve (ServeConnection takes its own).
  ConnCallbacks callbacks;
};

// One accepted connection from an accept source.
struct Accepted {
  platform::Socket socket;
  std::string remote;
};

class SshServer {
 public:
  // Loads the host key; fails on a key libssh cannot read.
  static Result<std::unique_ptr<SshServer>> New(SshServerOptions options);
  ~SshServer();
  SshServer(const SshServer&) = delete;
  SshServer& operator=(const SshServer&) = delete;

  // Serves one connection on the calling thread until it ends; libssh owns
  // the socket from here on. `meta.id` must be unique among live connections
  // (Disconnect uses it). Returns at once with kStopped after Stop.
  EndReason ServeConnection(platform::Socket socket, ConnMeta meta, const ConnCallbacks& callbacks);

  // Accept loop: serves each connection from `accept` on its own thread
  // until `accept` fails. Returns ok when it failed because of Stop, else
  // its error. The caller makes `accept` fail (closes its listener) before
  // or after calling Stop.
  Error Serve(const std::function<Result<Accepted>()>& accept);

  // Ends one connection; false when no such connection is live.
  bool Disconnect(uint64_t id);
  // Ends every connection, refuses new ones and waits until every
  // connection started by Serve has ended. Idempotent.
  void Stop();

  size_t Connections() const;
  const SshServerOptions& options() const { return options_; }

 private:
  friend class SshConn;
  explicit SshServer(SshServerOptions options) : options_(std::move(options)) {}

  // Registers the connection's socket so Stop and Disconnect can reach it;
  // false after Stop.
  bool Track(uint64_t id, platform::NativeSocket s);
  // Must run before libssh closes the socket, so a shutdown never reaches
  // a reused socket number.
  void Untrack(uint64_t id);
  // Whether Disconnect or Stop asked this connection to end.
  bool IsEnded(uint64_t id) const;

  struct Live {
    platform::NativeSocket socket = platform::kNoSocket;
    bool ended = false;
  };

  SshServerOptions options_;
  void* bind_ = nullptr;  // ssh_bind, guarded by bind_mu_ while accepting
  std::mutex bind_mu_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;                 // guarded by mu_
  std::map<uint64_t, Live> live_;        // guarded by mu_
  int threads_ = 0;                      // Serve's connection threads, guarded by mu_
  uint64_t next_id_ = 1;                 // guarded by mu_
};

}  // namespace tb::sftpd

#endif  // TB_SFTPD_SSH_SERVER_H_
