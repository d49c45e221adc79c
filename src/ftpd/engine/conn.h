// Conn: one TCP connection of the engine (control or data), plain or TLS,
// where every wait has a deadline and can be woken early.
//
// The socket is non-blocking; Read, Write and the TLS handshake poll it
// until the deadline. One thread uses a Conn at a time; only Interrupt (a
// shutdown(2) of the socket) may come from another thread, which makes every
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
#include "base/fd.h"
#include "ftpd/engine/addr.h"

namespace tb::ftpd::engine {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// Waits until fd has one of `events` or the deadline passes; a readable
// wake_fd (if >= 0) ends the wait early.
enum class WaitStatus { kReady, kTimeout, kWoken, kError };
WaitStatus WaitFd(int fd, short events, Deadline deadline, int wake_fd = -1);

enum class IoStatus { kOk, kEof, kTimeout, kWoken, kError };

struct IoResult {
  IoStatus status = IoStatus::kOk;
  size_t n = 0;
  Error err;  // set for kError and kTimeout
};

// An accepted connection as the source of connections hands it over: the
// socket, and the object that owns it (and may count it, as the connection
// guard does). The engine never closes fd itself; it drops `owner` when
// done, after the last use of fd.
struct Accepted {
  int fd = -1;
  std::shared_ptr<void> owner;
  // The time the client has to log in, counted from now, whatever it sends
  // meanwhile; 0 means no limit.
  std::chrono::seconds login_grace{0};
  // Called once, on the control thread, when the client first logs in.
  // May be empty.
  std::function<void()> logged_in;
  // An Accepted that owns a plain descriptor.
  static Accepted Own(UniqueFd fd);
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
  // REQUIRES: fd is a connected stream socket.
  explicit Conn(UniqueFd fd);
  explicit Conn(Accepted a);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  int fd() const { return fd_; }
  // The peer's address; empty when the socket has none any more.
  HostPort Peer() const;
  bool tls() const { return ssl_ != nullptr; }
  SSL* ssl() const { return ssl_; }

  // Runs the server side of a TLS handshake on this connection.
  Error StartTLS(SSL_CTX* ctx, Deadline deadline, const TLSOptions& opts);
  Error StartTLS(SSL_CTX* ctx, Deadline deadline) { return StartTLS(ctx, deadline, TLSOptions{}); }
  // True when the handshake resumed an earlier session.
  bool Resumed() const;
  // True when the handshake resumed a session made under session_context
  // (never for an empty one).
  bool ResumedFrom(std::string_view session_context) const;
  // True when decrypted bytes wait inside the TLS layer.
  bool Pending() const;
  // Reads up to buf.size() bytes. kEof on the peer's orderly end (FIN or
  // close_notify; only close_notify under require_close_notify).
  IoResult Read(std::span<char> buf, Deadline deadline, int wake_fd = -1);
  // Writes all of data.
  Error Write(std::span<const char> data, Deadline deadline);
  // Copies up to count bytes of in_fd from *offset with sendfile(2) (plain
  // connections only), stopping early at the end of the file; *offset and
  // *sent advance by what was sent, also when an error ends the copy.
  Error SendFile(int in_fd, int64_t* offset, int64_t count, Deadline deadline, int64_t* sent);
  // Ends the sending side: close_notify on TLS, then a TCP half-close.
  void CloseWrite(Deadline deadline);
  // Reads and discards until the peer closes or the deadline passes, so that
  // closing never resets data the peer has not read yet.
  void Drain(Deadline deadline);
  // shutdown(2) of both directions; safe from any thread.
  void Interrupt();
  // Acknowledges received data at once whenever this connection waits for
  // input, instead of letting the kernel delay the ACK. For connections
  // where the peer sends and then waits for something from us: a peer
  // with Nagle's algorithm holds its last small write until the previous
  // one is acknowledged, and the delayed ACK would stall it (about 40 ms).
  void AckPromptly() { prompt_ack_ = true; }

 private:
  IoResult Wait(short events, Deadline deadline, int wake_fd);
  int fd_;
  std::shared_ptr<void> owner_;  // closes fd_ when released
  SSL* ssl_ = nullptr;
  bool strict_eof_ = false;  // a TCP end without close_notify is an error
  bool prompt_ack_ = false;
};

}  // namespace tb::ftpd::engine

#endif  // TB_FTPD_ENGINE_CONN_H_
