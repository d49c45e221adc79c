/*
 * Wraps one TCP socket in a stream that can later carry TLS, with OpenSSL acting as the server
 * side. The socket is switched to non-blocking when the Conn is built. Reads, writes and the
 * handshake each try the operation, wait for readiness until a deadline (optionally with a waker
 * that can cut the wait short), and then retry. StartTLS must come first; after it sets ssl_,
 * Read, Write and CloseWrite go through TLS, while SendFile and Drain always use the bare socket.
 * Accepted carries a raw socket pointer and an optional shared owner, so a Conn can either own its
 * socket or borrow one.
 */
#include "ftpd/engine/conn.h"

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <algorithm>
#include <cerrno>

#include "ftpd/engine/tls.h"

namespace tb::ftpd::engine {
namespace {

using platform::IoState;
using platform::SocketEvent;

// Used by StartTLS and Write so a timeout names the operation that was waiting.
Error Timeout(const char* what) { return Error::New(ErrorKind::kTimeout, std::string(what) + ": i/o timeout"); }

// Reported when close_notify is required but the peer ended the TCP stream without sending it.
Error CutStream() { return Error::New(ErrorKind::kClosed, "tls read: stream ended without close_notify"); }

// kWouldBlock has no IoStatus of its own, so it falls through to kError together with the
// platform's error.
IoResult FromPlatform(const platform::IoResult& r) {
  switch (r.state) {
    case IoState::kDone:
      return {IoStatus::kOk, r.n, {}};
    case IoState::kEnd:
      return {IoStatus::kEof, 0, {}};
    case IoState::kTimeout:
      return {IoStatus::kTimeout, 0, r.err};
    case IoState::kWoken:
      return {IoStatus::kWoken, 0, {}};
    case IoState::kWouldBlock:
    case IoState::kError:
      break;
  }
  return {IoStatus::kError, 0, r.err};
}

}  // namespace

// The shared_ptr owns the socket, while the raw pointer is what Conn works through.
Accepted Accepted::Own(platform::Socket s) {
  Accepted a;
  auto owned = std::make_shared<platform::Socket>(std::move(s));
  a.socket = owned.get();
  a.owner = std::move(owned);
  return a;
}

Conn::Conn(platform::Socket s) : Conn(Accepted::Own(std::move(s))) {}

// The result of SetNonBlocking is ignored. Every I/O path below relies on waiting for readiness
// itself.
Conn::Conn(Accepted a) : sock_(a.socket), owner_(std::move(a.owner)) { (void)sock_->SetNonBlocking(true); }

// The SSL object is freed before owner_ is released, so it never outlives the socket it is bound
// to.
Conn::~Conn() {
  if (ssl_ != nullptr) SSL_free(ssl_);
  owner_.reset();
}

HostPort Conn::Peer() const { return FromEndpoint(sock_->PeerAddress()); }

void Conn::Interrupt() { sock_->Shutdown(); }

// Bytes OpenSSL has already decrypted and buffered are invisible to a readiness wait, so callers
// must check for them before waiting.
bool Conn::Pending() const { return ssl_ != nullptr && SSL_pending(ssl_) > 0; }

IoResult Conn::Wait(SocketEvent ev, Deadline deadline, const platform::Waker* wake) {
  switch (sock_->Wait(ev, deadline, wake)) {
    case platform::WaitResult::kReady:
      return {IoStatus::kOk, 0, {}};
    case platform::WaitResult::kTimeout:
      // A timeout is always labelled "read" here; StartTLS and Write replace it with their own
      // Timeout.
      return {IoStatus::kTimeout, 0, Timeout("read")};
    case platform::WaitResult::kWoken:
      return {IoStatus::kWoken, 0, {}};
    case platform::WaitResult::kError:
      break;
  }
  return {IoStatus::kError, 0, Error::FromErrno(errno, "poll")};
}

Error Conn::StartTLS(SSL_CTX* ctx, Deadline deadline, const TLSOptions& opts) {
  ssl_ = SSL_new(ctx);
  if (ssl_ == nullptr) return Error::New("tls: " + TLSErrorText());
  // The require_close_notify option clears SSL_OP_IGNORE_UNEXPECTED_EOF, and strict_eof_ tells
  // Read to treat a bare TCP end as an error.
  if (!opts.tickets) SSL_set_num_tickets(ssl_, 0);
  if (opts.require_close_notify) {
    SSL_clear_options(ssl_, SSL_OP_IGNORE_UNEXPECTED_EOF);
    strict_eof_ = true;
  }
  if (!opts.session_context.empty() &&
      SSL_set_session_id_context(ssl_, reinterpret_cast<const unsigned char*>(opts.session_context.data()),
                                 static_cast<unsigned int>(opts.session_context.size())) != 1) {
    return Error::New("tls: session context: " + TLSErrorText());
  }
  if (SSL_set_fd(ssl_, sock_->native()) != 1) return Error::New("tls: " + TLSErrorText());
  SSL_set_accept_state(ssl_);
  // On the non-blocking socket, each WANT_READ or WANT_WRITE waits for that event and retries the
  // handshake until it succeeds or the deadline passes.
  for (;;) {
    ERR_clear_error();
    int r = SSL_do_handshake(ssl_);
    if (r == 1) return {};
    int e = SSL_get_error(ssl_, r);
    SocketEvent ev;
    if (e == SSL_ERROR_WANT_READ) {
      ev = SocketEvent::kReadable;
    } else if (e == SSL_ERROR_WANT_WRITE) {
      ev = SocketEvent::kWritable;
    } else if (e == SSL_ERROR_SYSCALL || e == SSL_ERROR_ZERO_RETURN) {
      int saved = errno;
      ERR_clear_error();
      // A zero errno from SSL_ERROR_SYSCALL, or ZERO_RETURN, means the peer closed during the
      // handshake.
      if (saved == 0 || e == SSL_ERROR_ZERO_RETURN) return Error::New(ErrorKind::kClosed, "tls handshake: connection closed");
      return Error::FromErrno(saved, "tls handshake");
    } else {
      return Error::New("tls handshake: " + TLSErrorText());
    }
    IoResult w = Wait(ev, deadline, nullptr);
    if (w.status == IoStatus::kTimeout) return Timeout("tls handshake");
    if (w.status != IoStatus::kOk) return w.err;
  }
}

bool Conn::Resumed() const { return ssl_ != nullptr && SSL_session_reused(ssl_) == 1; }

bool Conn::ResumedFrom(std::string_view session_context) const {
  if (session_context.empty() || !Resumed()) return false;
  // The session id context travels inside the session (cache entry or
  // ticket), so it names the connection the session was first made on.
  const SSL_SESSION* sess = SSL_get_session(ssl_);
  unsigned int len = 0;
  const unsigned char* id = sess != nullptr ? SSL_SESSION_get0_id_context(sess, &len) : nullptr;
  // CRYPTO_memcmp takes the same time however many bytes match.
  return id != nullptr && len == session_context.size() &&
         CRYPTO_memcmp(id, session_context.data(), len) == 0;
}

IoResult Conn::Read(std::span<char> buf, Deadline deadline, const platform::Waker* wake) {
  // An empty buffer returns the default result without touching the socket.
  if (buf.empty()) return {};
  if (ssl_ == nullptr) return FromPlatform(sock_->Read(buf, deadline, wake));
  for (;;) {
    SocketEvent ev = SocketEvent::kReadable;
    {
      ERR_clear_error();
      size_t got = 0;
      int r = SSL_read_ex(ssl_, buf.data(), buf.size(), &got);
      if (r == 1) return {IoStatus::kOk, got, {}};
      int e = SSL_get_error(ssl_, r);
      if (e == SSL_ERROR_ZERO_RETURN) return {IoStatus::kEof, 0, {}};
      // A TLS read can need to write first, so it waits for writable before retrying.
      if (e == SSL_ERROR_WANT_WRITE) {
        ev = SocketEvent::kWritable;
      } else if (e != SSL_ERROR_WANT_READ) {
        int saved = errno;
        if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
          // A TCP end without close_notify: taken as the end of the stream
          // unless close_notify is required; FTP marks the end of a
          // transfer by closing.
          ERR_clear_error();
          if (saved != 0) return {IoStatus::kError, 0, Error::FromErrno(saved, "read")};
          if (!strict_eof_) return {IoStatus::kEof, 0, {}};
          return {IoStatus::kError, 0, CutStream()};
        }
        // This is how OpenSSL reports an unexpected EOF when the ignore option is cleared.
        if (e == SSL_ERROR_SSL && ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
          ERR_clear_error();
          return {IoStatus::kError, 0, CutStream()};
        }
        return {IoStatus::kError, 0, Error::New("tls read: " + TLSErrorText())};
      }
    }
    // Timeout, wake and error results are returned unchanged to the caller.
    IoResult w = Wait(ev, deadline, wake);
    if (w.status != IoStatus::kOk) return w;
  }
}

Error Conn::Write(std::span<const char> data, Deadline deadline) {
  if (ssl_ == nullptr) return sock_->WriteAll(data, deadline);
  while (!data.empty()) {
    SocketEvent ev = SocketEvent::kWritable;
    {
      ERR_clear_error();
      size_t put = 0;
      int r = SSL_write_ex(ssl_, data.data(), data.size(), &put);
      if (r == 1) {
        // A partial write moves the span forward, and the loop continues until every byte is sent.
        data = data.subspan(put);
        continue;
      }
      int e = SSL_get_error(ssl_, r);
      if (e == SSL_ERROR_WANT_READ) {
        ev = SocketEvent::kReadable;
      } else if (e != SSL_ERROR_WANT_WRITE) {
        int saved = errno;
        if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
          return saved != 0 ? Error::FromErrno(saved, "write") : Error::New(ErrorKind::kClosed, "write: connection closed");
        }
        return Error::New("tls write: " + TLSErrorText());
      }
    }
    IoResult w = Wait(ev, deadline, nullptr);
    if (w.status == IoStatus::kTimeout) return Timeout("write");
    if (w.status != IoStatus::kOk) return w.err;
  }
  return {};
}

// SendFile writes straight to the socket, beneath any TLS layer.
Error Conn::SendFile(platform::NativeFile file, int64_t* offset, int64_t count, Deadline deadline, int64_t* sent) {
  return platform::SendFileToSocket(*sock_, file, offset, count, deadline, sent);
}

void Conn::CloseWrite(Deadline deadline) {
  if (ssl_ != nullptr) {
    // At most 8 attempts are made. A result of 0 or more means our close_notify has been sent; the
    // peer's reply is not waited for.
    for (int i = 0; i < 8; ++i) {
      ERR_clear_error();
      int r = SSL_shutdown(ssl_);
      if (r >= 0) break;  // our close_notify is out
      int e = SSL_get_error(ssl_, r);
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) break;
      const SocketEvent ev = e == SSL_ERROR_WANT_READ ? SocketEvent::kReadable : SocketEvent::kWritable;
      if (Wait(ev, deadline, nullptr).status != IoStatus::kOk) break;
    }
    ERR_clear_error();
  }
  // The TCP write side is half-closed whether or not the TLS shutdown succeeded.
  sock_->ShutdownWrite();
}

// Discards incoming bytes from the bare socket until EOF, an error, or no data arriving before the
// deadline.
void Conn::Drain(Deadline deadline) {
  char buf[4096];
  for (;;) {
    const platform::IoResult r = sock_->TryRead(buf);
    if (r.state == IoState::kDone) continue;
    if (r.state != IoState::kWouldBlock) return;
    if (sock_->Wait(SocketEvent::kReadable, deadline) != platform::WaitResult::kReady) return;
  }
}

}  // namespace tb::ftpd::engine
