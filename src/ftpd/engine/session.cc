// The control connection: greeting, reading command lines, replies, the
// switch to TLS, the transfers' opening and final replies, closing and the
// wind-down.
#include "ftpd/engine/session.h"

#include <algorithm>

#include "ftpd/engine/listing.h"
#include "ftpd/engine/server.h"

namespace tb::ftpd::engine {

// Runs one client's control connection from greeting to teardown. Run may first do the implicit
// TLS handshake, then sends 220 or 421, then loops ReadLine and Dispatch until quit_ is set or
// reading ends. Besides command lines, ReadLine also wakes when the data channel finishes; it then
// sends the transfer's final reply through FinishTransfer, so the 150 from StartTransfer and the
// closing reply come from the same thread. Each reply method sets quit_ when its write fails,
// which stops the loop. Until the first login, LoginBound caps read, write and handshake deadlines
// at the login deadline, and CountBeforeLogin caps the number of lines. Close from other threads
// only interrupts; Run releases the connection itself under mu_.
ControlSession::ControlSession(Server* srv, uint32_t id, Accepted conn)
    : srv_(srv),
      id_(id),
      remote_(FromEndpoint(conn.socket->PeerAddress())),
      local_(FromEndpoint(conn.socket->LocalAddress())),
      log_(srv->logger().With({log::Uint("clientId", id)})),
      tls_session_context_(srv->settings().require_tls_reuse ? NewSessionContext() : std::string()),
      reader_(srv->settings().max_line),
      login_grace_(std::max(conn.login_grace, std::chrono::seconds(0))),
      login_deadline_(Clock::now() + login_grace_),
      on_first_login_(std::move(conn.logged_in)),
      data_(srv->settings(), log_, local_.ip, remote_.ip, tls_session_context_) {
  // Replies are small and often come in pairs (150, then 226): without
  // this, Nagle's algorithm holds the second until the first is acknowledged.
  conn.socket->SetNoDelay();
  // conn is moved here, so the socket option above has to be set first, while conn still owns the
  // socket.
  ctrl_ = std::make_unique<Conn>(std::move(conn));
}

std::string ControlSession::RemoteAddr() const { return JoinHostPort(remote_.ip.String(), remote_.port); }

// Callable from any thread, and repeated calls do nothing. It only interrupts the connection so
// the control thread's blocked I/O returns; Run does the teardown. The ctrl_ check matters because
// Run resets ctrl_ under the same lock.
void ControlSession::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return;
  closed_ = true;
  data_.Close();
  if (ctrl_) ctrl_->Interrupt();
}

void ControlSession::SetValue(std::shared_ptr<void> value) {
  std::lock_guard<std::mutex> lock(mu_);
  value_ = std::move(value);
}

std::shared_ptr<void> ControlSession::Value() const {
  std::lock_guard<std::mutex> lock(mu_);
  return value_;
}

// Example: with a 30 s grace and a 60 s data_timeout, a write started right after connecting gets
// the login deadline, not now+60 s. Once logged in, or with a grace of 0 (negative graces were
// clamped to 0 in the constructor), d passes unchanged.
Deadline ControlSession::LoginBound(Deadline d) const { return AwaitingLogin() ? std::min(d, login_deadline_) : d; }

// Before login nothing may outlast the grace time: not a reply the client
// does not read, not a TLS handshake it does not finish.
Deadline ControlSession::WriteDeadline() const { return LoginBound(Clock::now() + srv_->settings().data_timeout); }

Deadline ControlSession::HandshakeDeadline() const {
  return LoginBound(Clock::now() + srv_->settings().handshake_timeout);
}

// Asks for no reply when the time ran out inside the TLS handshake, because a plain-text reply
// cannot go out on a half-made TLS stream.
void ControlSession::EndForLoginTime(bool reply) {
  srv_->driver().LoginTimedOut(*this, login_grace_);
  if (reply) Reply(421, "Login time exceeded. Closing control connection.");
  quit_ = true;
}

bool ControlSession::CountBeforeLogin() {
  if (ever_logged_in_) return true;
  if (++commands_before_login_ <= kMaxCommandsBeforeLogin) return true;
  Reply(421, "Too many commands without login. Closing control connection.");
  quit_ = true;
  return false;
}

void ControlSession::Reply(int code, std::string_view text) {
  std::string line = std::to_string(code) + " ";
  AppendReplyText(&line, text);
  line += "\r\n";
  // Any write failure ends the session through quit_; the caller's loop checks it, not a return
  // value.
  Error err = ctrl_->Write(line, WriteDeadline());
  if (!err.ok()) {
    log_.Debug("control write failed", {log::Str("err", err.message())});
    quit_ = true;
  }
}

// The middle lines start with a space, so no middle line can be read as the closing "code " line.
void ControlSession::ReplyLines(int code, std::string_view first, const std::vector<std::string>& middle,
                                std::string_view last) {
  std::string out = std::to_string(code) + "-";
  AppendReplyText(&out, first);
  out += "\r\n";
  for (const auto& m : middle) {
    out += " ";
    AppendReplyText(&out, m);
    out += "\r\n";
  }
  out += std::to_string(code) + " ";
  AppendReplyText(&out, last);
  out += "\r\n";
  Error err = ctrl_->Write(out, WriteDeadline());
  if (!err.ok()) quit_ = true;
}

void ControlSession::ReplyListing(int code, std::string_view first, DirReader& dir, std::string_view last) {
  std::string out = std::to_string(code) + "-";
  AppendReplyText(&out, first);
  out += "\r\n";
  const SysTime now = Now();
  for (;;) {
    // Only one batch of entries is formatted at a time and written right away, so memory stays at
    // one batch however large the folder is. Sorting is done per batch, so names are ordered
    // within each batch.
    auto batch = dir.Next(kListBatch);
    // A folder that fails while it is read ends the listing where it
    // stands: the reply has begun and must still end.
    if (!batch.ok()) {
      log_.Debug("listing failed", {log::Str("err", batch.error().message())});
      break;
    }
    // An empty batch means the folder is exhausted.
    if (batch->empty()) break;
    SortByName(&*batch);
    for (const auto& fi : *batch) {
      out += " ";
      AppendReplyText(&out, EntryLine(fi, ListFormat::kLong, {}, now));
      out += "\r\n";
    }
    // On failure the closing line is never sent, but the session is over anyway through quit_.
    if (Error err = ctrl_->Write(out, WriteDeadline()); !err.ok()) {
      quit_ = true;
      return;
    }
    out.clear();
  }
  out += std::to_string(code) + " ";
  AppendReplyText(&out, last);
  out += "\r\n";
  Error err = ctrl_->Write(out, WriteDeadline());
  if (!err.ok()) quit_ = true;
}

bool ControlSession::ReadLine(std::string* line) {
  char buf[4096];
  for (;;) {
    // One read may carry several complete lines; the buffered ones are handed out before the
    // socket is read again. A line longer than max_line still counts toward the pre-login budget,
    // then gets 500.
    while (auto l = reader_.Next()) {
      if (l->too_long) {
        if (!CountBeforeLogin()) return false;
        Reply(500, "Command line too long.");
        if (quit_) return false;
        continue;
      }
      *line = std::move(l->text);
      return true;
    }
    // While a transfer runs, the idle and login limits are set aside, with a deadline a year
    // ahead. That way a long download is not cut by idle_timeout; the idle clock restarts in
    // FinishTransfer.
    Deadline deadline = data_.Running() ? Clock::now() + std::chrono::hours(24 * 365) : LoginBound(idle_deadline_);
    // Returns kWoken when the data channel's Done signal fires instead of control input.
    IoResult r = ctrl_->Read(buf, deadline, data_.Done());
    switch (r.status) {
      case IoStatus::kOk:
        reader_.Feed(std::string_view(buf, r.n));
        // A client that never lets the socket run dry (an endless line)
        // never meets the deadline in the wait: look at the clock here too.
        if (LoginExpired()) {
          EndForLoginTime(true);
          return false;
        }
        break;
      case IoStatus::kWoken:
        FinishTransfer();
        if (quit_) return false;
        break;
      // A timeout inside the login window is reported as a login timeout; otherwise it is the idle
      // limit.
      case IoStatus::kTimeout:
        if (LoginExpired()) {
          EndForLoginTime(true);
          return false;
        }
        Reply(421, "Timeout.");
        log_.Info("Client IDLE timeout", {log::Str("err", r.err.message())});
        return false;
      case IoStatus::kEof:
        return false;
      case IoStatus::kError:
        log_.Debug("control read failed", {log::Str("err", r.err.message())});
        return false;
    }
  }
}

// With an empty tls_session_context_ the option carries nothing of its own.
Error ControlSession::ControlHandshake() {
  // Under require_tls_reuse the control connection's sessions carry this
  // client's own context, so only this client's data connections can
  // resume them.
  TLSOptions opts;
  opts.session_context = tls_session_context_;
  return ctrl_->StartTLS(tls_->ctx(), HandshakeDeadline(), opts);
}

void ControlSession::Run() {
  const Settings& st = srv_->settings();
  log_.Debug("client connected", {log::Str("remote", RemoteAddr())});
  auto greeting = srv_->driver().ClientConnected(*this);
  bool ok = true;
  // With implicit TLS the handshake comes before any byte of the greeting. A failed config lookup
  // and a failed handshake are handled alike.
  if (st.tls == TLSRequirement::kImplicit) {
    auto cfg = srv_->driver().GetTLSConfig();
    if (cfg.ok()) tls_ = *cfg;
    Error err = cfg.ok() ? ControlHandshake() : cfg.error();
    if (!err.ok()) {
      log_.Debug("tls handshake failed", {log::Str("err", err.message())});
      if (LoginExpired()) EndForLoginTime(false);
      ok = false;
    }
    // Implicit TLS protects data connections by default, as if PROT P had been sent.
    prot_private_ = true;
  }
  if (ok && !greeting.ok()) {
    Reply(421, greeting.error().message());
    ok = false;
  }
  if (ok) {
    Reply(220, *greeting);
    // The idle clock starts after the greeting and restarts after each command.
    idle_deadline_ = Clock::now() + st.idle_timeout;
    std::string line;
    while (!quit_ && ReadLine(&line)) {
      if (!CountBeforeLogin()) break;
      Dispatch(line);
      idle_deadline_ = Clock::now() + st.idle_timeout;
    }
  }
  (void)data_.Abort();
  data_.Clear();
  // Sends the TLS close_notify, waiting at most one second, only when the session ended by its own
  // choice. It is skipped after EOF or a read error.
  if (ctrl_->tls() && quit_) ctrl_->CloseWrite(Clock::now() + std::chrono::seconds(1));
  srv_->driver().ClientDisconnected(*this);
  {
    // Under mu_ so that a concurrent Close sees closed_ and never touches ctrl_ after it is
    // released.
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    ctrl_.reset();
    value_.reset();
  }
  log_.Debug("client disconnected");
  srv_->Finished(id_);  // last: the server may go away after this
}

void ControlSession::StartTransfer(DataChannel::Job job, std::string_view opening) {
  if (Error err = data_.Prepare(); !err.ok()) {
    if (job.file) {
      job.file->TransferError(err);
      (void)job.file->Close();
    }
    data_.Clear();
    Reply(451, "Could not start the transfer.");
    return;
  }
  // Data goes over TLS only under PROT P and with a TLS config loaded; otherwise in plain text.
  SSL_CTX* tls = prot_private_ && tls_ ? tls_->ctx() : nullptr;
  // The 150 goes out before the data channel starts. A failed Start therefore yields 150 followed
  // by 451.
  Reply(150, opening);
  if (!data_.Start(std::move(job), tls).ok()) Reply(451, "Could not start the transfer.");
}

// Does nothing unless a transfer is running, so a stray wake is harmless. Finish may have no
// outcome, in which case no reply is sent.
void ControlSession::FinishTransfer() {
  if (!data_.Running()) return;
  std::optional<DataChannel::Outcome> out = data_.Finish();
  idle_deadline_ = Clock::now() + srv_->settings().idle_timeout;  // idle time starts now
  if (out) Reply(out->code, out->text);
}

}  // namespace tb::ftpd::engine
