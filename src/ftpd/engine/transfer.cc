// Data connections and transfers: passive listeners and active connects,
// the transfer thread, ABOR, and handing results back to the control thread.
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <random>

#include "platform/fdbudget.h"
#include "ftpd/engine/client.h"
#include "ftpd/engine/server.h"

namespace tb::ftpd::engine {
namespace {

// Carries out one FTP data transfer per PASV or PORT. The control thread runs ListenPassive or an
// active target, then TransferAllowed, then StartTransfer. StartTransfer moves the setup into a
// new thread that accepts or connects, may run the TLS handshake, then runs RunTransfer. The
// thread stores its Outcome under mu_ and adds one to the wake_ eventfd. FinishTransfer on the
// control thread joins the thread, drains the eventfd and sends the outcome as the reply.
// AbortTransfer instead raises xfer_abort_ and shuts down whichever socket Register last recorded,
// which wakes the blocked thread, and returns the outcome without replying. xfer_running_ marks
// whether a thread still has to be joined.
constexpr size_t kBufSize = 256 * 1024;
// 4 MiB per SendFile call. The abort flag is checked between chunks, and a chunk that comes back
// short is taken as end of file.
constexpr int64_t kSendfileChunk = 4 << 20;
// How long a finished sender waits for the peer to close before closing
// itself (closing with unread input would reset the connection).
constexpr auto kLinger = std::chrono::seconds(5);

void SetBuffers(int fd) {
  // No Nagle delay for the last segment of a small file. The buffer sizes
  // stay the kernel's: fixing them would turn off its autotuning, which
  // grows them well past any fixed choice on fast or distant links.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

// The lock pairs with AbortTransfer. Either the abort sees this fd and shuts it down, or this call
// sees the flag (or closed_) and shuts it down at once, so the thread never blocks on a socket no
// one will wake. Passing -1 removes the record.
void Client::Register(int* slot, int fd) {
  std::lock_guard<std::mutex> lock(mu_);
  *slot = fd;
  if (fd >= 0 && (closed_ || xfer_abort_.load())) ::shutdown(fd, SHUT_RDWR);
}

void Client::ClearDataSetup() {
  pasv_.reset();
  active_.reset();
}

// Binds to the control connection's local IP. With a range, the search starts at a random port and
// wraps: for 50000 to 50009 (n=10) and first=7 it tries 50007, 50008, 50009, 50000 and on to
// 50006. On any error pasv_ is left as it was and the new socket closes with fd.
Error Client::ListenPassive(HostPort* bound) {
  const Settings& st = srv_->settings();
  HostPort at{local_.ip, 0};
  sockaddr_storage ss;
  UniqueFd fd(::socket(at.ip.is4 ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Error::FromErrno(errno, "passive socket");
  // A descriptor above the connection share of the fd budget is refused as if the table were full.
  if (!platform::FdWithin(fd.get(), platform::FdShare::kConnection)) return Error::FromErrno(EMFILE, "passive socket");
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  bool done = false;
  if (st.passive_port_start > 0) {
    int n = st.passive_port_end - st.passive_port_start + 1;
    // Seeded once per thread and kept, so each call does not pay for random_device.
    thread_local std::minstd_rand rng{std::random_device{}()};
    int first = static_cast<int>(rng() % static_cast<unsigned>(n));
    for (int i = 0; i < n && !done; ++i) {
      at.port = st.passive_port_start + (first + i) % n;
      socklen_t len = ToSockaddr(at, &ss);
      done = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) == 0;
    }
    if (!done) return Error::New("passive socket: no free port in the passive range");
  } else {
    socklen_t len = ToSockaddr(at, &ss);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) return Error::FromErrno(errno, "passive bind");
  }
  // A small backlog, since one connection per transfer is expected.
  if (::listen(fd.get(), 4) != 0) return Error::FromErrno(errno, "passive listen");
  // Reads back the real port, which the kernel chose when port 0 was bound.
  socklen_t len = sizeof ss;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len);
  *bound = FromSockaddr(reinterpret_cast<sockaddr*>(&ss));
  pasv_ = std::move(fd);
  return {};
}

// Requires a pending PASV or PORT. When TLS is configured and PROT P is missing, the setup is
// dropped as well, so the client must repeat PASV or PORT after PROT P.
bool Client::TransferAllowed() {
  const Settings& st = srv_->settings();
  if (!pasv_.valid() && !active_) {
    Reply(425, "Use PORT or PASV first.");
    return false;
  }
  if (st.tls != TLSRequirement::kNone && !prot_private_) {
    ClearDataSetup();
    Reply(521, "Data connections must be encrypted.");
    return false;
  }
  return true;
}

Result<UniqueFd> Client::AcceptPassive(UniqueFd& listener) {
  // The deadline is fixed once for the whole wait. Refused foreign connections do not extend it.
  Deadline deadline = Clock::now() + srv_->settings().data_timeout;
  Register(&data_listen_fd_, listener.get());
  // Leaving the loop by the timeout branch returns this preset error.
  Result<UniqueFd> out = Error::New(ErrorKind::kTimeout, "data connection: i/o timeout");
  for (;;) {
    WaitStatus w = WaitFd(listener.get(), POLLIN, deadline);
    if (w == WaitStatus::kTimeout) break;
    // An abort shuts down the listener, which ends the wait with something other than kReady; the
    // flag check covers a ready listener seen after the abort.
    if (w != WaitStatus::kReady || xfer_abort_.load()) {
      out = Error::New(ErrorKind::kClosed, "data connection: closed");
      break;
    }
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    int c = ::accept4(listener.get(), reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (c < 0) {
      const int e = errno;
      // Transient accept failures just retry within the same deadline.
      if (e == EAGAIN || e == EINTR || e == ECONNABORTED) continue;
      // The transfer fails either way; taking the waiting connection off
      // through the reserve closes it in order instead of resetting it.
      if (e == EMFILE || e == ENFILE) (void)platform::ShedWaiting(listener.get());
      out = Error::FromErrno(e, "data connection");
      break;
    }
    if (!platform::FdWithin(c, platform::FdShare::kConnection)) {
      platform::CloseShed(c);
      out = Error::FromErrno(EMFILE, "data connection");
      break;
    }
    UniqueFd conn(c);
    HostPort peer = FromSockaddr(reinterpret_cast<sockaddr*>(&ss));
    // SECURITY: only the control connection's peer may take the data
    // connection; anyone else could steal or inject file contents.
    if (!(peer.ip == remote_.ip)) {
      log_.Warn("data connection from a foreign address refused",
                {log::Str("remote", JoinHostPort(peer.ip.String(), peer.port))});
      // conn closes when it goes out of scope, and the wait goes on for the right peer.
      continue;
    }
    out = std::move(conn);
    break;
  }
  // Cleared before returning so a later abort does not shut down a listener the caller is about to
  // close.
  Register(&data_listen_fd_, -1);
  return out;
}

// Uses a non-blocking connect so the wait can be bounded by data_timeout and cut by an abort.
// Registering the fd lets AbortTransfer's shutdown end the POLLOUT wait.
Result<UniqueFd> Client::ConnectActive(const HostPort& target) {
  sockaddr_storage ss;
  UniqueFd fd(::socket(target.ip.is4 ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return Error::FromErrno(errno, "data connection");
  if (!platform::FdWithin(fd.get(), platform::FdShare::kConnection)) return Error::FromErrno(EMFILE, "data connection");
  // From the control connection's own address, any port.
  if (local_.ip.is4 == target.ip.is4) {
    socklen_t len = ToSockaddr(HostPort{local_.ip, 0}, &ss);
    ::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len);
  }
  Register(&data_fd_, fd.get());
  socklen_t len = ToSockaddr(target, &ss);
  Error err;
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    if (errno != EINPROGRESS) {
      err = Error::FromErrno(errno, "data connection");
    } else {
      WaitStatus w = WaitFd(fd.get(), POLLOUT, Clock::now() + srv_->settings().data_timeout);
      int soerr = 0;
      socklen_t sl = sizeof soerr;
      ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soerr, &sl);
      if (w == WaitStatus::kTimeout) {
        err = Error::New(ErrorKind::kTimeout, "data connection: i/o timeout");
      } else if (w != WaitStatus::kReady || soerr != 0 || xfer_abort_.load()) {
        err = Error::FromErrno(soerr != 0 ? soerr : ECONNABORTED, "data connection");
      }
    }
  }
  // The thread registers the fd again after Conn takes it over.
  Register(&data_fd_, -1);
  if (!err.ok()) return err;
  return fd;
}

// Made once per client and reused by every transfer. Each completion adds one to its counter, and
// the read in FinishTransfer or AbortTransfer takes it back to zero.
Error Client::MakeWake() {
  if (wake_.valid()) return {};
  UniqueFd w(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!w.valid()) return Error::FromErrno(errno, "transfer");
  if (!platform::FdWithin(w.get(), platform::FdShare::kConnection)) return Error::FromErrno(EMFILE, "transfer");
  wake_ = std::move(w);
  return {};
}

void Client::StartTransfer(Job job, std::string_view opening) {
  // The eventfd is made before the 150, so a failure here answers 451 alone.
  if (Error err = MakeWake(); !err.ok()) {
    if (job.file) {
      job.file->TransferError(err);
      (void)job.file->Close();
    }
    ClearDataSetup();
    Reply(451, "Could not start the transfer.");
    return;
  }
  // The thread body is a std::function, which must be copyable, so the move-only Job and listener
  // are held through shared_ptr.
  auto shared = std::make_shared<Job>(std::move(job));
  auto pasv = std::make_shared<UniqueFd>(std::move(pasv_));
  auto active = active_;
  // Each PASV or PORT serves a single transfer.
  ClearDataSetup();
  SSL_CTX* tls = prot_private_ && tls_ ? tls_->ctx() : nullptr;
  Reply(150, opening);
  {
    std::lock_guard<std::mutex> lock(mu_);
    outcome_.reset();
  }
  // These are reset before the thread exists, so the thread never sees the last transfer's values.
  xfer_abort_ = false;
  xfer_bytes_ = 0;
  xfer_path_ = shared->path;
  auto t = platform::Thread::Start(platform::kConnectionStack, [this, shared, pasv, active, tls] {
    Outcome out;
    Result<UniqueFd> fd = pasv->valid() ? AcceptPassive(*pasv) : ConnectActive(*active);
    // The listener closes as soon as the wait ends, so no further connection can reach the passive
    // port.
    pasv->reset();
    std::unique_ptr<Conn> conn;
    Error err;
    bool not_resumed = false;
    if (fd.ok()) {
      int raw = fd->get();
      SetBuffers(raw);
      conn = std::make_unique<Conn>(std::move(*fd));
      // Registered again once Conn owns the socket, so an abort during the handshake or the copy
      // shuts down the live connection.
      Register(&data_fd_, raw);
      if (tls != nullptr) {
        // A TLS client finishes its handshake, then sends the data and its
        // close_notify in small writes that Nagle's algorithm holds back
        // until we acknowledge; we have nothing to send that would carry
        // the ACK (no tickets on data connections).
        conn->AckPromptly();
        err = DataHandshake(*conn, tls, &not_resumed);
      }
    } else {
      err = fd.error();
    }
    if (!err.ok()) {
      log_.Debug("data connection failed", {log::Str("err", err.message())});
      if (shared->file) {
        shared->file->TransferError(err.Wrap("data connection"));
        (void)shared->file->Close();
      }
      out = not_resumed ? Outcome{425, "TLS session of data connection not resumed."}
                        : Outcome{425, "Failed to establish connection."};
    } else {
      RunTransfer(*shared, *conn, &out);
    }
    // Removed from the record before conn.reset closes the fd. Once closed, the number may be
    // reused by an unrelated open, which a later shutdown would otherwise hit.
    Register(&data_fd_, -1);
    conn.reset();
    {
      // The outcome is stored before the wake is written, so whoever sees the wake and joins also
      // finds it.
      std::lock_guard<std::mutex> lock(mu_);
      outcome_ = out;
    }
    uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
  });
  // The 150 has already gone out, so the client sees 150 and then 451. The listener moved into
  // pasv closes when the last shared copy is dropped.
  if (!t.ok()) {
    if (shared->file) {
      shared->file->TransferError(t.error());
      (void)shared->file->Close();
    }
    Reply(451, "Could not start the transfer.");
    return;
  }
  xfer_ = std::move(*t);
  xfer_running_ = true;
}

// Data connections get no tickets and carry this client's session context. Under require_tls_reuse
// they also need close_notify, so a cut upload is not taken as whole.
Error Client::DataHandshake(Conn& conn, SSL_CTX* tls, bool* not_resumed) {
  const Settings& st = srv_->settings();
  TLSOptions opts;
  opts.tickets = false;
  opts.session_context = tls_session_context_;
  opts.require_close_notify = st.require_tls_reuse;
  Error err = conn.StartTLS(tls, Clock::now() + st.handshake_timeout, opts);
  if (!err.ok()) return err;
  log_.Debug("data connection tls", {log::Bool("resumed", conn.Resumed())});
  // SECURITY: a fresh handshake, or a session of another client, proves
  // nothing about who is on the other end: whoever reached the passive
  // port first could take or feed the data.
  if (st.require_tls_reuse && !conn.ResumedFrom(tls_session_context_)) {
    HostPort peer = conn.Peer();
    log_.Warn("data connection refused: tls session not resumed",
              {log::Str("remote", JoinHostPort(peer.ip.String(), peer.port))});
    // An orderly close, so that the client reads the end of the data
    // connection and then the reply, rather than a reset.
    conn.CloseWrite(Clock::now() + std::chrono::seconds(1));
    *not_resumed = true;
    return Error::New(ErrorKind::kPermission, "tls session not resumed");
  }
  return {};
}

// Network and file errors are kept apart so that the reply can name the side that failed.
// deadline() is taken fresh for each call, so data_timeout bounds each stall, not the whole
// transfer.
void Client::RunTransfer(Job& job, Conn& conn, Outcome* out) {
  const Settings& st = srv_->settings();
  auto deadline = [&] { return Clock::now() + st.data_timeout; };
  Error net_err, file_err;
  auto aborted = [&] { return xfer_abort_.load(); };
  switch (job.kind) {
    case Job::Kind::kSendText: {
      std::string_view rest = job.text;
      while (!rest.empty() && net_err.ok()) {
        if (aborted()) {
          net_err = Error::New(ErrorKind::kClosed, "transfer aborted");
          break;
        }
        // Sent in 64 KiB parts so the abort flag is checked between them: 150 KiB goes out as 64,
        // 64 and 22 KiB.
        auto part = rest.substr(0, 64 * 1024);
        net_err = conn.Write(part, deadline());
        rest.remove_prefix(part.size());
        xfer_bytes_ += static_cast<int64_t>(part.size());
      }
      break;
    }
    case Job::Kind::kSendDir: {
      // One batch of the folder at a time: read, format, send.
      const SysTime now = Now();
      std::string text;
      for (;;) {
        if (aborted()) {
          net_err = Error::New(ErrorKind::kClosed, "transfer aborted");
          break;
        }
        auto batch = job.dir->Next(kListBatch);
        if (!batch.ok()) {
          file_err = batch.error();
          break;
        }
        if (batch->empty()) break;
        SortByName(&*batch);
        text.clear();
        for (const auto& fi : *batch) {
          text += EntryLine(fi, job.format, job.prefix, now);
          text += "\r\n";
        }
        net_err = conn.Write(text, deadline());
        if (!net_err.ok()) break;
        xfer_bytes_ += static_cast<int64_t>(text.size());
      }
      job.dir.reset();
      break;
    }
    case Job::Kind::kSend: {
      int fd = job.file->SendFd();
      // sendfile is used only on a plain connection with a file that gives a descriptor. Otherwise
      // the buffered loop below runs.
      if (!conn.tls() && fd >= 0) {
        int64_t offset = job.offset;
        for (;;) {
          if (aborted()) {
            net_err = Error::New(ErrorKind::kClosed, "transfer aborted");
            break;
          }
          int64_t sent = 0;
          Error e = conn.SendFile(fd, &offset, kSendfileChunk, deadline(), &sent);
          if (sent > 0) {
            job.file->CountSent(sent);
            xfer_bytes_ += sent;
          }
          if (!e.ok()) {
            net_err = e;
            break;
          }
          if (sent < kSendfileChunk) break;  // end of file
        }
        break;
      }
      std::unique_ptr<char[]> buf(new char[kBufSize]);
      for (;;) {
        if (aborted()) {
          net_err = Error::New(ErrorKind::kClosed, "transfer aborted");
          break;
        }
        auto n = job.file->Read(std::span<char>(buf.get(), kBufSize));
        if (!n.ok()) {
          file_err = n.error();
          break;
        }
        if (*n == 0) break;
        net_err = conn.Write(std::span<const char>(buf.get(), *n), deadline());
        if (!net_err.ok()) break;
        xfer_bytes_ += static_cast<int64_t>(*n);
      }
      break;
    }
    case Job::Kind::kReceive: {
      std::unique_ptr<char[]> buf(new char[kBufSize]);
      for (;;) {
        if (aborted()) {
          net_err = Error::New(ErrorKind::kClosed, "transfer aborted");
          break;
        }
        // Fill the buffer before writing: fewer, larger file writes.
        size_t have = 0;
        bool eof = false;
        // Reading stops when the buffer is full, or once it holds at least a quarter (64 KiB) and
        // the connection has nothing pending. With 16 KiB arriving per read, the file is written
        // about every 64 KiB.
        while (have < kBufSize && net_err.ok()) {
          IoResult r = conn.Read(std::span<char>(buf.get() + have, kBufSize - have), deadline());
          if (r.status == IoStatus::kEof) {
            eof = true;
            break;
          }
          if (r.status != IoStatus::kOk) {
            // A failed read with no error of its own is counted as an abort.
            net_err = r.err.ok() ? Error::New(ErrorKind::kClosed, "transfer aborted") : r.err;
            break;
          }
          have += r.n;
          xfer_bytes_ += static_cast<int64_t>(r.n);
          if (!conn.Pending() && have >= kBufSize / 4) break;
        }
        // Once a file write has failed, later data is no longer written.
        if (have > 0 && file_err.ok()) {
          file_err = job.file->Write(std::span<const char>(buf.get(), have));
        }
        if (eof || !net_err.ok() || !file_err.ok()) break;
      }
      break;
    }
  }
  bool sending = job.kind != Job::Kind::kReceive;
  // The write side is closed only after success. A sender then waits up to kLinger for the peer's
  // close, so that closing with unread input does not reset the connection.
  if (net_err.ok() && file_err.ok()) {
    conn.CloseWrite(deadline());
    if (sending) conn.Drain(Clock::now() + kLinger);
  }
  Error close_err;
  if (job.file) {
    // The network error wins as the cause given to the file. An abort with no other error is still
    // reported to it.
    Error cause = !net_err.ok() ? net_err : file_err;
    if (aborted() && cause.ok()) cause = Error::New(ErrorKind::kClosed, "transfer aborted");
    if (!cause.ok()) job.file->TransferError(cause);
    close_err = job.file->Close();
  }
  // Reply priority, in order: a file error (552 for too large or no space, else 451); then a
  // network error or abort (426); then a failed close on an upload (451); else 226. A failed close
  // on a download does not change the reply.
  if (!file_err.ok()) {
    log_.Debug("transfer failed", {log::Str("err", file_err.message())});
    if (file_err.Is(ErrorKind::kTooLarge)) {
      *out = {552, "File is larger than the upload limit."};
    } else if (file_err.Is(ErrorKind::kNoSpace)) {
      *out = {552, "Insufficient storage space."};
    } else {
      *out = {451, job.kind == Job::Kind::kSendDir ? "Failure reading directory."
                   : sending                        ? "Failure reading local file."
                                                    : "Failure writing to local file."};
    }
  } else if (!net_err.ok() || aborted()) {
    log_.Debug("transfer failed", {log::Str("err", net_err.message())});
    *out = {426, "Connection closed; transfer aborted."};
  } else if (!close_err.ok() && !sending) {
    *out = {451, "Failure writing to local file."};
  } else {
    const bool listing = job.kind == Job::Kind::kSendText || job.kind == Job::Kind::kSendDir;
    *out = {226, listing ? "Directory send OK." : "Transfer complete."};
  }
}

// Joins first, so the outcome is surely stored. Reading the eventfd resets its counter, so the
// next wait does not wake at once.
void Client::FinishTransfer() {
  if (!xfer_running_) return;
  xfer_.Join();
  xfer_running_ = false;
  idle_deadline_ = Clock::now() + srv_->settings().idle_timeout;  // idle time starts now
  uint64_t v;
  (void)!::read(wake_.get(), &v, sizeof v);
  std::optional<Outcome> out;
  {
    std::lock_guard<std::mutex> lock(mu_);
    out = std::move(outcome_);
    outcome_.reset();
  }
  if (out) Reply(out->code, out->text);
}

// Sets the flag and shuts down the recorded sockets under mu_, which pairs with Register. It then
// joins and returns the outcome for the caller to report, without replying itself. Returns nullopt
// when no transfer is running.
std::optional<Client::Outcome> Client::AbortTransfer() {
  if (!xfer_running_) return std::nullopt;
  {
    std::lock_guard<std::mutex> lock(mu_);
    xfer_abort_ = true;
    if (data_listen_fd_ >= 0) ::shutdown(data_listen_fd_, SHUT_RDWR);
    if (data_fd_ >= 0) ::shutdown(data_fd_, SHUT_RDWR);
  }
  xfer_.Join();
  xfer_running_ = false;
  uint64_t v;
  (void)!::read(wake_.get(), &v, sizeof v);
  std::lock_guard<std::mutex> lock(mu_);
  auto out = std::move(outcome_);
  outcome_.reset();
  return out;
}

}  // namespace tb::ftpd::engine
