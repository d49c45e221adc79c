// Conn: one TCP connection of the engine (control or data), plain or TLS,
// where every wait has a deadline and can be woken early.
//
// The socket is non-blocking; Read, Write and the TLS handshake wait on it
// until the deadline. One thread uses a Conn at a time; only Interrupt (a
// shutdown of the socket) may come from another thread, which makes every
// pending and later operation end promptly.
#ifndef TB_FTPD_ENGINE_CONN_H_
#define TB_FTPD_ENGINE_CONN_H_

#include <openssl/ssl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "base/error.h"
#include "ftpd/engine/addr.h"
#include "platform/handle.h"
#include "platform/socket.h"
#include "platform/waker.h"

namespace tb::ftpd::engine {

using Clock = platform::SocketClock;
using Deadline = platform::SocketDeadline;

enum class IoStatus { kOk, kEof, kTimeout, kWoken, kError };

struct IoResult {
  IoStatus status = IoStatus::kOk;
  size_t n = 0;
  Error err;  // set for kError and kTimeout
};

// An accepted connection as the source of connections hands it over: the
// socket, and the object that owns it (and may count it, as the connection
// guard does). The engine never closes the socket itself; it drops `owner`
// when done, after the last use of the socket.
struct Accepted {
  platform::Socket* socket = nullptr;
  std::shared_ptr<void> owner;
  // The time the client has to log in, counted from now, whatever it sends
  // meanwhile; 0 means no limit.
  std::chrono::seconds login_grace{0};
  // Called once, on the control thread, when the client first logs in.
  // May be empty.
  std::function<void()> logged_in;
  // An Accepted that owns the socket itself.
  static Accepted Own(platform::Socket s);
};

// How the server side of one TLS connection is set up.
struct TLSOptions {
  // Binds the sessions this connection makes or resumes to one context of
  // at most 32 bytes: a session resumes only on a connection with the same
  // context. Empty: the TLSConfig's context, shared by every connection.
  std::string_view session_context;
  // A data connection passes false: it resumes the control connection's
  // session, and a ticket the client never reads would turn its close into
  // a reset that can discard the end of an upload.
  bool tickets = true;
  // The peer must end its stream with close_notify: a TCP end without it
  // is a cut stream and Read fails, instead of reporting the end.
  bool require_close_notify = false;
};

class Conn {
 public:
  // REQUIRES: s is a connected stream socket.
  explicit Conn(platform::Socket s);
  explicit Conn(Accepted a);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  platform::Socket& socket() const { return *sock_; }
  // The peer's address; empty when the socket has none any more.
  HostPort Peer() const;
  bool tls() const { return ssl_ != nullptr; }

  // Runs the server side of a TLS handshake on this connection.
  Error StartTLS(SSL_CTX* ctx, Deadline deadline, const TLSOptions& opts);
  // True when the handshake resumed an earlier session.
  bool Resumed() const;
  // True when the handshake resumed a session made under session_context
  // (never for an empty one).
  bool ResumedFrom(std::string_view session_context) const;
  // True when decrypted bytes wait inside the TLS layer.
  bool Pending() const;
  // Reads up to buf.size() bytes. kEof on the peer's orderly end (FIN or
  // close_notify; only close_notify under require_close_notify).
  IoResult Read(std::span<char> buf, Deadline deadline, const platform::Waker* wake = nullptr);
  // Writes all of data.
  Error Write(std::span<const char> data, Deadline deadline);
  // Copies up to count bytes of file from *offset without reading them
  // through the process (plain connections only), stopping early at the
  // end of the file; *offset and *sent advance by what was sent, also when
  // an error ends the copy.
  Error SendFile(platform::NativeFile file, int64_t* offset, int64_t count, Deadline deadline, int64_t* sent);
  // Ends the sending side: close_notify on TLS, then a TCP half-close.
  void CloseWrite(Deadline deadline);
  // Reads and discards until the peer closes or the deadline passes, so that
  // closing never resets data the peer has not read yet.
  void Drain(Deadline deadline);
  // Shuts both directions down; safe from any thread.
  void Interrupt();
  // Acknowledges received data at once whenever this connection waits for
  // input, instead of letting the kernel delay the ACK. For connections
  // where the peer sends and then waits for something from us: a peer
  // with Nagle's algorithm holds its last small write until the previous
  // one is acknowledged, and the delayed ACK would stall it (about 40 ms).
  void AckPromptly() { sock_->SetPromptAck(true); }

 private:
  IoResult Wait(platform::SocketEvent ev, Deadline deadline, const platform::Waker* wake);
  platform::Socket* sock_;
  std::shared_ptr<void> owner_;  // closes *sock_ when released
  SSL* ssl_ = nullptr;
  bool strict_eof_ = false;  // a TCP end without close_notify is an error
};

}  // namespace tb::ftpd::engine

#endif  // TB_FTPD_ENGINE_CONN_H_
