// The data side of a client: passive listeners and active connects, the
// transfer thread and its copy loops, ABOR, and the outcome handed back to
// the control thread.
#include "ftpd/engine/data_channel.h"

#include <cerrno>
#include <memory>
#include <random>
#include <span>

#include "platform/fdbudget.h"

namespace tb::ftpd::engine {
namespace {

constexpr size_t kBufSize = 256 * 1024;
constexpr int64_t kSendfileChunk = 4 << 20;
// How long a finished sender waits for the peer to close before closing
// itself (closing with unread input would reset the connection).
constexpr auto kLinger = std::chrono::seconds(5);

void SetBuffers(platform::Socket& s) {
  // No Nagle delay for the last segment of a small file. The buffer sizes
  // stay the kernel's: fixing them would turn off its autotuning, which
  // grows them well past any fixed choice on fast or distant links.
  s.SetNoDelay();
}

// The system's error of err under our own context.
Error Sys(const Error& err, const char* what) {
  return err.sys_errno() != 0 ? Error::FromErrno(err.sys_errno(), what) : err.Wrap(what);
}

// A new socket for a data connection, within the connections' share of
// descriptors.
Result<platform::Socket> DataSocket(bool ipv6, bool nonblocking, const char* what) {
  auto s = platform::Socket::Open(ipv6, nonblocking);
  if (!s.ok()) return Sys(s.error(), what);
  if (!platform::FdWithin(s->native(), platform::FdShare::kConnection)) return Error::FromErrno(EMFILE, what);
  return s;
}

// Closes the file of a job that never ran, with the reason.
void Abandon(DataChannel::Job& job, const Error& err) {
  if (!job.file) return;
  job.file->TransferError(err);
  (void)job.file->Close();
}

}  // namespace

DataChannel::DataChannel(const Settings& settings, log::Logger log, IPAddr local, IPAddr peer,
                         std::string tls_session_context)
    : settings_(settings),
      log_(std::move(log)),
      local_(local),
      peer_(peer),
      tls_session_context_(std::move(tls_session_context)) {}

DataChannel::~DataChannel() {
  if (thread_.joinable()) thread_.Join();
}

void DataChannel::Register(platform::Socket** slot, platform::Socket* s) {
  std::lock_guard<std::mutex> lock(mu_);
  *slot = s;
  if (s != nullptr && (closed_ || abort_.load())) s->Shutdown();
}

void DataChannel::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
  abort_ = true;
  if (data_listen_ != nullptr) data_listen_->Shutdown();
  if (data_ != nullptr) data_->Shutdown();
}

void DataChannel::Clear() {
  (void)pasv_.Close();
  active_.reset();
}

Error DataChannel::Listen(HostPort* bound) {
  const Settings& st = settings_;
  HostPort at{local_, 0};
  auto s = DataSocket(!at.ip.is4, /*nonblocking=*/false, "passive socket");
  if (!s.ok()) return s.error();
  s->SetReuseAddress();
  bool done = false;
  if (st.passive_port_start > 0) {
    int n = st.passive_port_end - st.passive_port_start + 1;
    thread_local std::minstd_rand rng{std::random_device{}()};
    int first = static_cast<int>(rng() % static_cast<unsigned>(n));
    for (int i = 0; i < n && !done; ++i) {
      at.port = st.passive_port_start + (first + i) % n;
      done = s->Bind(ToEndpoint(at)).ok();
    }
    if (!done) return Error::New("passive socket: no free port in the passive range");
  } else if (Error err = s->Bind(ToEndpoint(at)); !err.ok()) {
    return Sys(err, "passive bind");
  }
  if (Error err = s->Listen(4); !err.ok()) return Sys(err, "passive listen");
  *bound = FromEndpoint(s->LocalAddress());
  pasv_ = std::move(*s);
  return {};
}

Result<platform::Socket> DataChannel::AcceptPassive(platform::Socket& listener) {
  Deadline deadline = Clock::now() + settings_.data_timeout;
  Register(&data_listen_, &listener);
  Result<platform::Socket> out = Error::New(ErrorKind::kTimeout, "data connection: i/o timeout");
  for (;;) {
    platform::WaitResult w = listener.Wait(platform::SocketEvent::kReadable, deadline);
    if (w == platform::WaitResult::kTimeout) break;
    if (w != platform::WaitResult::kReady || abort_.load()) {
      out = Error::New(ErrorKind::kClosed, "data connection: closed");
      break;
    }
    std::optional<platform::Endpoint> from;
    auto c = listener.Accept(&from);
    if (!c.ok()) {
      const platform::AcceptFailure f = platform::ClassifyAcceptError(c.error());
      if (f == platform::AcceptFailure::kRetry) continue;
      // The transfer fails either way; taking the waiting connection off
      // through the reserve closes it in order instead of resetting it.
      if (f == platform::AcceptFailure::kNoHandles) (void)platform::ShedWaiting(listener.native());
      out = Sys(c.error(), "data connection");
      break;
    }
    if (!platform::FdWithin(c->native(), platform::FdShare::kConnection)) {
      platform::CloseShed(c->Release());
      out = Error::FromErrno(EMFILE, "data connection");
      break;
    }
    HostPort from_hp = FromEndpoint(from);
    // SECURITY: only the control connection's peer may take the data
    // connection; anyone else could steal or inject file contents.
    if (!(from_hp.ip == peer_)) {
      log_.Warn("data connection from a foreign address refused",
                {log::Str("remote", JoinHostPort(from_hp.ip.String(), from_hp.port))});
      continue;
    }
    out = std::move(*c);
    break;
  }
  Register(&data_listen_, nullptr);
  return out;
}

Result<platform::Socket> DataChannel::ConnectActive(const HostPort& target) {
  auto s = DataSocket(!target.ip.is4, /*nonblocking=*/true, "data connection");
  if (!s.ok()) return s.error();
  // From the control connection's own address, any port.
  if (local_.is4 == target.ip.is4) (void)s->Bind(ToEndpoint(HostPort{local_, 0}));
  Register(&data_, &*s);
  Error err = s->Connect(ToEndpoint(target), Clock::now() + settings_.data_timeout);
  if (err.ok() && abort_.load()) err = Error::FromErrno(ECONNABORTED, "connect");
  Register(&data_, nullptr);
  if (!err.ok()) {
    if (err.Is(ErrorKind::kTimeout)) return Error::New(ErrorKind::kTimeout, "data connection: i/o timeout");
    return Sys(err, "data connection");
  }
  return s;
}

Error DataChannel::Prepare() {
  if (wake_) return {};
  auto w = std::make_unique<platform::Waker>();
  if (!w->Valid()) return Error::FromErrno(EMFILE, "transfer");
  if (!platform::FdWithin(*w, platform::FdShare::kConnection)) return Error::FromErrno(EMFILE, "transfer");
  wake_ = std::move(w);
  return {};
}

Error DataChannel::Start(Job job, SSL_CTX* tls) {
  auto shared = std::make_shared<Job>(std::move(job));
  auto pasv = std::make_shared<platform::Socket>(std::move(pasv_));
  auto active = active_;
  Clear();
  {
    std::lock_guard<std::mutex> lock(mu_);
    outcome_.reset();
  }
  abort_ = false;
  bytes_ = 0;
  path_ = shared->path;
  auto t = platform::Thread::Start(platform::kConnectionStack, [this, shared, pasv, active, tls] {
    Outcome out = Run(*shared, *pasv, active, tls);
    {
      std::lock_guard<std::mutex> lock(mu_);
      outcome_ = out;
    }
    wake_->Raise();
  });
  if (!t.ok()) {
    Abandon(*shared, t.error());
    return t.error();
  }
  thread_ = std::move(*t);
  running_ = true;
  return {};
}

DataChannel::Outcome DataChannel::Run(Job& job, platform::Socket& listener, const std::optional<HostPort>& target,
                                      SSL_CTX* tls) {
  Result<platform::Socket> sock = listener.valid() ? AcceptPassive(listener) : ConnectActive(*target);
  (void)listener.Close();
  std::unique_ptr<Conn> conn;
  Error err;
  bool not_resumed = false;
  if (sock.ok()) {
    SetBuffers(*sock);
    conn = std::make_unique<Conn>(std::move(*sock));
    Register(&data_, &conn->socket());
    if (tls != nullptr) {
      // A TLS client finishes its handshake, then sends the data and its
      // close_notify in small writes that Nagle's algorithm holds back
      // until we acknowledge; we have nothing to send that would carry
      // the ACK (no tickets on data connections).
      conn->AckPromptly();
      err = Handshake(*conn, tls, &not_resumed);
    }
  } else {
    err = sock.error();
  }
  Outcome out;
  if (!err.ok()) {
    log_.Debug("data connection failed", {log::Str("err", err.message())});
    Abandon(job, err.Wrap("data connection"));
    out = not_resumed ? Outcome{425, "TLS session of data connection not resumed."}
                      : Outcome{425, "Failed to establish connection."};
  } else {
    Transfer(job, *conn, &out);
  }
  Register(&data_, nullptr);
  return out;
}

Error DataChannel::Handshake(Conn& conn, SSL_CTX* tls, bool* not_resumed) {
  const Settings& st = settings_;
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

void DataChannel::Transfer(Job& job, Conn& conn, Outcome* out) {
  const Settings& st = settings_;
  auto deadline = [&] { return Clock::now() + st.data_timeout; };
  Error net_err, file_err;
  auto aborted = [&] { return abort_.load(); };
  switch (job.kind) {
    case Job::Kind::kSendText: {
      std::string_view rest = job.text;
      while (!rest.empty() && net_err.ok()) {
        if (aborted()) {
          net_err = Error::New(ErrorKind::kClosed, "transfer aborted");
          break;
        }
        auto part = rest.substr(0, 64 * 1024);
        net_err = conn.Write(part, deadline());
        rest.remove_prefix(part.size());
        bytes_ += static_cast<int64_t>(part.size());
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
        bytes_ += static_cast<int64_t>(text.size());
      }
      job.dir.reset();
      break;
    }
    case Job::Kind::kSend: {
      const platform::NativeFile fd = job.file->SendHandle();
      if (!conn.tls() && fd != platform::kNoFile) {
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
            bytes_ += sent;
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
        bytes_ += static_cast<int64_t>(*n);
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
        while (have < kBufSize && net_err.ok()) {
          IoResult r = conn.Read(std::span<char>(buf.get() + have, kBufSize - have), deadline());
          if (r.status == IoStatus::kEof) {
            eof = true;
            break;
          }
          if (r.status != IoStatus::kOk) {
            net_err = r.err.ok() ? Error::New(ErrorKind::kClosed, "transfer aborted") : r.err;
            break;
          }
          have += r.n;
          bytes_ += static_cast<int64_t>(r.n);
          if (!conn.Pending() && have >= kBufSize / 4) break;
        }
        if (have > 0 && file_err.ok()) {
          file_err = job.file->Write(std::span<const char>(buf.get(), have));
        }
        if (eof || !net_err.ok() || !file_err.ok()) break;
      }
      break;
    }
  }
  bool sending = job.kind != Job::Kind::kReceive;
  if (net_err.ok() && file_err.ok()) {
    conn.CloseWrite(deadline());
    if (sending) conn.Drain(Clock::now() + kLinger);
  }
  Error close_err;
  if (job.file) {
    Error cause = !net_err.ok() ? net_err : file_err;
    if (aborted() && cause.ok()) cause = Error::New(ErrorKind::kClosed, "transfer aborted");
    if (!cause.ok()) job.file->TransferError(cause);
    close_err = job.file->Close();
  }
  if (!file_err.ok()) {
    log_.Debug("transfer failed", {log::Str("err", file_err.message())});
    if (file_err.Is(ErrorKind::kTooLarge)) {
      *out = {552, "File is larger than the upload limit."};
    } else if (file_err.Is(ErrorKind::kNoSpace)) {
      *out = {552, "Insufficient storage space."};
    } else {
      *out = {451, job.kind == Job::Kind::kSendDir ? "Failure reading directory."
                   : sending                       ? "Failure reading local file."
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

std::optional<DataChannel::Outcome> DataChannel::Collect() {
  thread_.Join();
  running_ = false;
  wake_->Clear();
  std::lock_guard<std::mutex> lock(mu_);
  auto out = std::move(outcome_);
  outcome_.reset();
  return out;
}

std::optional<DataChannel::Outcome> DataChannel::Finish() {
  if (!running_) return std::nullopt;
  return Collect();
}

std::optional<DataChannel::Outcome> DataChannel::Abort() {
  if (!running_) return std::nullopt;
  {
    std::lock_guard<std::mutex> lock(mu_);
    abort_ = true;
    if (data_listen_ != nullptr) data_listen_->Shutdown();
    if (data_ != nullptr) data_->Shutdown();
  }
  return Collect();
}

}  // namespace tb::ftpd::engine
