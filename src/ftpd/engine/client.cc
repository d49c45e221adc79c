// The control connection: greeting, reading command lines, replies, the
// switch to TLS, closing and the wind-down.
#include "ftpd/engine/client.h"

#include <algorithm>
#include <cctype>

#include "ftpd/engine/lines.h"
#include "ftpd/engine/paths.h"
#include "ftpd/engine/server.h"

namespace tb::ftpd::engine {
namespace {

// Commands answered at once while a transfer runs; every other command
// waits for the transfer's end.
bool Immediate(std::string_view verb) { return verb == "ABOR" || verb == "STAT" || verb == "NOOP"; }

}  // namespace

// A negative grace is clamped to zero, and zero turns the login budget off because AwaitingLogin
// then stays false.
Client::Client(Server* srv, uint32_t id, Accepted conn)
    : srv_(srv),
      id_(id),
      reader_(srv->settings().max_line),
      login_grace_(std::max(conn.login_grace, std::chrono::seconds(0))),
      login_deadline_(Clock::now() + login_grace_),
      on_first_login_(std::move(conn.logged_in)) {
  // Both addresses are read before the socket is moved into the Conn.
  remote_ = FromEndpoint(conn.socket->PeerAddress());
  local_ = FromEndpoint(conn.socket->LocalAddress());
  log_ = srv->logger().With({log::Uint("clientId", id)});
  // Replies are small and often come in pairs (150, then 226): without
  // this, Nagle's algorithm holds the second until the first is acknowledged.
  conn.socket->SetNoDelay();
  ctrl_ = std::make_unique<Conn>(std::move(conn));
  // The context is made only under require_tls_reuse; otherwise it stays empty and
  // ControlHandshake passes an empty context.
  if (srv->settings().require_tls_reuse) tls_session_context_ = NewSessionContext();
}

Client::~Client() {
  // REQUIRES: Run has returned, so no transfer thread is left.
  if (xfer_.joinable()) xfer_.Join();
}

std::string Client::RemoteAddr() const { return JoinHostPort(remote_.ip.String(), remote_.port); }

// Callable from other threads: it only raises flags and interrupts the sockets, and Run does the
// cleanup; closed_ makes repeated calls do nothing.
void Client::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return;
  closed_ = true;
  xfer_abort_ = true;
  if (ctrl_) ctrl_->Interrupt();
  if (data_listen_ != nullptr) data_listen_->Shutdown();
  if (data_ != nullptr) data_->Shutdown();
}

void Client::SetValue(std::shared_ptr<void> value) {
  std::lock_guard<std::mutex> lock(mu_);
  value_ = std::move(value);
}

std::shared_ptr<void> Client::Value() const {
  std::lock_guard<std::mutex> lock(mu_);
  return value_;
}

Deadline Client::LoginBound(Deadline d) const { return AwaitingLogin() ? std::min(d, login_deadline_) : d; }

// Before login nothing may outlast the grace time: not a reply the client
// does not read, not a TLS handshake it does not finish.
Deadline Client::WriteDeadline() const { return LoginBound(Clock::now() + srv_->settings().data_timeout); }

Deadline Client::HandshakeDeadline() const { return LoginBound(Clock::now() + srv_->settings().handshake_timeout); }

void Client::EndForLoginTime(bool reply) {
  // The driver hears of the timeout before any reply, so the event is logged even when the reply
  // cannot be written.
  srv_->driver().LoginTimedOut(*this, login_grace_);
  if (reply) Reply(421, "Login time exceeded. Closing control connection.");
  quit_ = true;
}

bool Client::CountBeforeLogin() {
  if (ever_logged_in_) return true;
  // After the first login nothing is counted; before it the 20th line still passes and the 21st
  // gets the 421.
  if (++commands_before_login_ <= kMaxCommandsBeforeLogin) return true;
  Reply(421, "Too many commands without login. Closing control connection.");
  quit_ = true;
  return false;
}

void Client::Reply(int code, std::string_view text) {
  std::string line = std::to_string(code) + " ";
  AppendReplyText(&line, text);
  line += "\r\n";
  Error err = ctrl_->Write(line, WriteDeadline());
  if (!err.ok()) {
    log_.Debug("control write failed", {log::Str("err", err.message())});
    // A failed write ends the command loop through quit_ instead of returning an error to each
    // handler.
    quit_ = true;
  }
}

void Client::ReplyLines(int code, std::string_view first, const std::vector<std::string>& middle,
                        std::string_view last) {
  // The multi-line form is "code-first", middle lines each led by a blank, then "code last"; the
  // blank keeps a middle line that begins with digits from being read as the end.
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

void Client::ReplyListing(int code, std::string_view first, DirReader& dir, std::string_view last) {
  std::string out = std::to_string(code) + "-";
  AppendReplyText(&out, first);
  out += "\r\n";
  const SysTime now = Now();
  for (;;) {
    auto batch = dir.Next(kListBatch);
    // A folder that fails while it is read ends the listing where it
    // stands: the reply has begun and must still end.
    if (!batch.ok()) {
      log_.Debug("listing failed", {log::Str("err", batch.error().message())});
      break;
    }
    if (batch->empty()) break;
    // Sorting covers one batch at a time, so names are in order only within each batch.
    SortByName(&*batch);
    for (const auto& fi : *batch) {
      out += " ";
      AppendReplyText(&out, EntryLine(fi, ListFormat::kLong, {}, now));
      out += "\r\n";
    }
    if (Error err = ctrl_->Write(out, WriteDeadline()); !err.ok()) {
      quit_ = true;
      return;
    }
    // Each batch is written as it is read; after a write the buffer is cleared, so the closing
    // line goes out in a write of its own.
    out.clear();
  }
  out += std::to_string(code) + " ";
  AppendReplyText(&out, last);
  out += "\r\n";
  Error err = ctrl_->Write(out, WriteDeadline());
  if (!err.ok()) quit_ = true;
}

bool Client::ReadLine(std::string* line) {
  char buf[4096];
  for (;;) {
    while (auto l = reader_.Next()) {
      if (l->too_long) {
        // Overlong lines use up the pre-login budget too, and are answered 500 and dropped without
        // reaching Dispatch.
        if (!CountBeforeLogin()) return false;
        Reply(500, "Command line too long.");
        if (quit_) return false;
        continue;
      }
      *line = std::move(l->text);
      return true;
    }
    // While a transfer runs, the idle timeout is replaced by a year-long wait and the read also
    // wakes on wake_; otherwise the idle deadline is cut to the login deadline.
    Deadline deadline = xfer_running_ ? Clock::now() + std::chrono::hours(24 * 365) : LoginBound(idle_deadline_);
    IoResult r = ctrl_->Read(buf, deadline, xfer_running_ ? wake_.get() : nullptr);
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
        // The transfer has ended: its final reply is sent, and reading goes on.
        FinishTransfer();
        if (quit_) return false;
        break;
      case IoStatus::kTimeout:
        // A timeout caused by the login deadline is reported as a login timeout, not as an idle
        // one.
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

Error Client::StartTLS() {
  auto cfg = srv_->driver().GetTLSConfig();
  if (!cfg.ok()) return cfg.error();
  tls_ = *cfg;
  return ControlHandshake();
}

Error Client::ControlHandshake() {
  // Under require_tls_reuse the control connection's sessions carry this
  // client's own context, so only this client's data connections can
  // resume them.
  TLSOptions opts;
  opts.session_context = tls_session_context_;
  return ctrl_->StartTLS(tls_->ctx(), HandshakeDeadline(), opts);
}

void Client::Run() {
  const Settings& st = srv_->settings();
  log_.Debug("client connected", {log::Str("remote", RemoteAddr())});
  auto greeting = srv_->driver().ClientConnected(*this);
  bool ok = true;
  // Under implicit TLS the handshake comes before the greeting, and protection is treated as
  // already set to private with PBSZ given.
  if (st.tls == TLSRequirement::kImplicit) {
    Error err = StartTLS();
    if (!err.ok()) {
      log_.Debug("tls handshake failed", {log::Str("err", err.message())});
      if (LoginExpired()) EndForLoginTime(false);
      ok = false;
    }
    prot_private_ = true;
    pbsz_ = true;
  }
  // A driver that refuses the connection sends its message as a 421 instead of the greeting.
  if (ok && !greeting.ok()) {
    Reply(421, greeting.error().message());
    ok = false;
  }
  if (ok) {
    Reply(220, *greeting);
    // The idle deadline restarts after every command, measured from when the command ends.
    idle_deadline_ = Clock::now() + st.idle_timeout;
    std::string line;
    while (!quit_ && ReadLine(&line)) {
      if (!CountBeforeLogin()) break;
      Dispatch(line);
      idle_deadline_ = Clock::now() + st.idle_timeout;
    }
  }
  // Cleanup order: stop the transfer and the data setup, send TLS close_notify only when the
  // session ended by itself (quit_), tell the driver, then clear ctrl_ under mu_ with closed_ set,
  // so a late Close no longer touches it.
  if (xfer_running_) (void)AbortTransfer();
  ClearDataSetup();
  if (ctrl_->tls() && quit_) ctrl_->CloseWrite(Clock::now() + std::chrono::seconds(1));
  srv_->driver().ClientDisconnected(*this);
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    ctrl_.reset();
    value_.reset();
  }
  log_.Debug("client disconnected");
  srv_->Finished(id_);  // last: the server may go away after this
}

void Client::Dispatch(const std::string& line) {
  size_t sp = line.find(' ');
  std::string verb = line.substr(0, sp);
  std::string arg = sp == std::string::npos ? "" : line.substr(sp + 1);
  // "retr a b.txt" gives verb "RETR" and arg "a b.txt"; the verb is checked before any wait on a
  // running transfer.
  std::transform(verb.begin(), verb.end(), verb.begin(), [](unsigned char c) { return std::toupper(c); });
  if (verb.empty() || verb.size() > 4 ||
      !std::all_of(verb.begin(), verb.end(), [](unsigned char c) { return std::isalpha(c); })) {
    Reply(500, "Unknown command.");
    return;
  }
  if (xfer_running_ && !Immediate(verb)) {
    // Commands other than ABOR, STAT and NOOP first wait for the transfer and its final reply, so
    // replies keep their order.
    FinishTransfer();
    if (quit_) return;
  }
  // The PASS argument is masked in the log; the NUL check comes after logging, so lines holding
  // NUL still appear in the log.
  log_.Debug("command", {log::Str("verb", verb), log::Str("arg", verb == "PASS" ? "****" : arg)});
  if (line.find('\0') != std::string::npos) {
    Reply(501, "Syntax error in parameters or arguments.");
    return;
  }
  const Command* cmd = FindCommand(verb);
  if (cmd == nullptr) {
    Reply(500, "Unknown command.");
    return;
  }
  if (cmd->needs_login && !logged_in_) {
    Reply(530, "Please login with USER and PASS.");
    return;
  }
  if (cmd->needs_arg && arg.empty()) {
    Reply(501, "Syntax error in parameters or arguments.");
    return;
  }
  // Only a command that reaches this point clears a pending RNFR; lines refused above leave it in
  // place.
  if (rename_from_ && verb != "RNTO") rename_from_.reset();
  (this->*(cmd->fn))(arg);
}

std::string Client::JoinPathOf(const std::string& cwd, const std::string& arg) { return JoinPath(cwd, arg); }

}  // namespace tb::ftpd::engine
