#include "ftpd/engine/conn.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "ftpd/engine/tls.h"

namespace tb::ftpd::engine {
namespace {

int PollTimeout(Deadline deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<int64_t>(left + 1, 1 << 30));
}

Error Timeout(const char* what) { return Error::New(ErrorKind::kTimeout, std::string(what) + ": i/o timeout"); }

// Sends an acknowledgement the kernel holds back for later, if any.
void SendPendingAck(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

Error CutStream() { return Error::New(ErrorKind::kClosed, "tls read: stream ended without close_notify"); }

}  // namespace

WaitStatus WaitFd(int fd, short events, Deadline deadline, int wake_fd) {
  for (;;) {
    pollfd p[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
    int n = ::poll(p, wake_fd >= 0 ? 2 : 1, PollTimeout(deadline));
    if (n < 0) {
      if (errno == EINTR) continue;
      return WaitStatus::kError;
    }
    if (wake_fd >= 0 && (p[1].revents & POLLIN)) return WaitStatus::kWoken;
    if (n > 0 && p[0].revents != 0) return WaitStatus::kReady;
    if (Clock::now() >= deadline) return WaitStatus::kTimeout;
  }
}

Accepted Accepted::Own(UniqueFd fd) {
  Accepted a;
  a.fd = fd.get();
  a.owner = std::make_shared<UniqueFd>(std::move(fd));
  return a;
}

Conn::Conn(UniqueFd fd) : Conn(Accepted::Own(std::move(fd))) {}

Conn::Conn(Accepted a) : fd_(a.fd), owner_(std::move(a.owner)) {
  int flags = ::fcntl(fd_, F_GETFL);
  if (flags >= 0) ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
}

Conn::~Conn() {
  if (ssl_ != nullptr) SSL_free(ssl_);
  owner_.reset();
}

HostPort Conn::Peer() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return FromSockaddr(reinterpret_cast<sockaddr*>(&ss));
}

void Conn::Interrupt() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

bool Conn::Pending() const { return ssl_ != nullptr && SSL_pending(ssl_) > 0; }

IoResult Conn::Wait(short events, Deadline deadline, int wake_fd) {
  if (prompt_ack_ && (events & POLLIN) != 0) SendPendingAck(fd_);
  switch (WaitFd(fd_, events, deadline, wake_fd)) {
    case WaitStatus::kReady:
      return {IoStatus::kOk, 0, {}};
    case WaitStatus::kTimeout:
      return {IoStatus::kTimeout, 0, Timeout("read")};
    case WaitStatus::kWoken:
      return {IoStatus::kWoken, 0, {}};
    case WaitStatus::kError:
      break;
  }
  return {IoStatus::kError, 0, Error::FromErrno(errno, "poll")};
}

Error Conn::StartTLS(SSL_CTX* ctx, Deadline deadline, const TLSOptions& opts) {
  ssl_ = SSL_new(ctx);
  if (ssl_ == nullptr) return Error::New("tls: " + TLSErrorText());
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
  if (SSL_set_fd(ssl_, fd_) != 1) return Error::New("tls: " + TLSErrorText());
  SSL_set_accept_state(ssl_);
  for (;;) {
    ERR_clear_error();
    int r = SSL_do_handshake(ssl_);
    if (r == 1) return {};
    int e = SSL_get_error(ssl_, r);
    short ev = 0;
    if (e == SSL_ERROR_WANT_READ) {
      ev = POLLIN;
    } else if (e == SSL_ERROR_WANT_WRITE) {
      ev = POLLOUT;
    } else if (e == SSL_ERROR_SYSCALL || e == SSL_ERROR_ZERO_RETURN) {
      int saved = errno;
      ERR_clear_error();
      if (saved == 0 || e == SSL_ERROR_ZERO_RETURN) return Error::New(ErrorKind::kClosed, "tls handshake: connection closed");
      return Error::FromErrno(saved, "tls handshake");
    } else {
      return Error::New("tls handshake: " + TLSErrorText());
    }
    IoResult w = Wait(ev, deadline, -1);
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
  return id != nullptr && len == session_context.size() &&
         CRYPTO_memcmp(id, session_context.data(), len) == 0;
}

IoResult Conn::Read(std::span<char> buf, Deadline deadline, int wake_fd) {
  if (buf.empty()) return {};
  for (;;) {
    short ev = POLLIN;
    if (ssl_ != nullptr) {
      ERR_clear_error();
      size_t got = 0;
      int r = SSL_read_ex(ssl_, buf.data(), buf.size(), &got);
      if (r == 1) return {IoStatus::kOk, got, {}};
      int e = SSL_get_error(ssl_, r);
      if (e == SSL_ERROR_ZERO_RETURN) return {IoStatus::kEof, 0, {}};
      if (e == SSL_ERROR_WANT_WRITE) {
        ev = POLLOUT;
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
        if (e == SSL_ERROR_SSL && ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
          ERR_clear_error();
          return {IoStatus::kError, 0, CutStream()};
        }
        return {IoStatus::kError, 0, Error::New("tls read: " + TLSErrorText())};
      }
    } else {
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n > 0) return {IoStatus::kOk, static_cast<size_t>(n), {}};
      if (n == 0) return {IoStatus::kEof, 0, {}};
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return {IoStatus::kError, 0, Error::FromErrno(errno, "read")};
    }
    IoResult w = Wait(ev, deadline, wake_fd);
    if (w.status != IoStatus::kOk) return w;
  }
}

Error Conn::Write(std::span<const char> data, Deadline deadline) {
  while (!data.empty()) {
    short ev = POLLOUT;
    if (ssl_ != nullptr) {
      ERR_clear_error();
      size_t put = 0;
      int r = SSL_write_ex(ssl_, data.data(), data.size(), &put);
      if (r == 1) {
        data = data.subspan(put);
        continue;
      }
      int e = SSL_get_error(ssl_, r);
      if (e == SSL_ERROR_WANT_READ) {
        ev = POLLIN;
      } else if (e != SSL_ERROR_WANT_WRITE) {
        int saved = errno;
        if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
          return saved != 0 ? Error::FromErrno(saved, "write") : Error::New(ErrorKind::kClosed, "write: connection closed");
        }
        return Error::New("tls write: " + TLSErrorText());
      }
    } else {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n > 0) {
        data = data.subspan(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return Error::FromErrno(errno, "write");
    }
    IoResult w = Wait(ev, deadline, -1);
    if (w.status == IoStatus::kTimeout) return Timeout("write");
    if (w.status != IoStatus::kOk) return w.err;
  }
  return {};
}

Error Conn::SendFile(int in_fd, int64_t* offset, int64_t count, Deadline deadline, int64_t* sent) {
  *sent = 0;
  while (count > 0) {
    off_t off = static_cast<off_t>(*offset);
    size_t chunk = static_cast<size_t>(std::min<int64_t>(count, int64_t{1} << 30));
    ssize_t n = ::sendfile(fd_, in_fd, &off, chunk);
    if (n > 0) {
      *offset += n;
      *sent += n;
      count -= n;
      continue;
    }
    if (n == 0) return {};  // end of the file
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Error::FromErrno(errno, "write");
    IoResult w = Wait(POLLOUT, deadline, -1);
    if (w.status == IoStatus::kTimeout) return Timeout("write");
    if (w.status != IoStatus::kOk) return w.err;
  }
  return {};
}

void Conn::CloseWrite(Deadline deadline) {
  if (ssl_ != nullptr) {
    for (int i = 0; i < 8; ++i) {
      ERR_clear_error();
      int r = SSL_shutdown(ssl_);
      if (r >= 0) break;  // our close_notify is out
      int e = SSL_get_error(ssl_, r);
      short ev = e == SSL_ERROR_WANT_READ ? POLLIN : e == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
      if (ev == 0) break;
      if (Wait(ev, deadline, -1).status != IoStatus::kOk) break;
    }
    ERR_clear_error();
  }
  ::shutdown(fd_, SHUT_WR);
}

void Conn::Drain(Deadline deadline) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) continue;
    if (n == 0) return;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return;
    if (WaitFd(fd_, POLLIN, deadline) != WaitStatus::kReady) return;
  }
}

}  // namespace tb::ftpd::engine
