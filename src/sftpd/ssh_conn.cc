#include "sftpd/ssh_conn.h"

#include <libssh/libssh_version.h>

#include "log/events.h"
#include "platform/socket.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace tb::sftpd {

namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

constexpr size_t kDrainChunk = 64 * 1024;
// libssh grants a channel a window of 1,280,000 bytes and grants it again
// only once window and undelivered bytes together fall below half of that,
// so a client that keeps to its window never makes libssh hold more than
// 1,920,000 bytes of one channel, or the largest window GrowWindow gave it.
// More means it ignores the window, and libssh would keep buffering
// whatever it sends.
constexpr size_t kMaxHonestBacklog = 2 * 1024 * 1024;
// The engine takes libssh's whole backlog of a channel in one go (see Pump).
constexpr size_t kMinEngineInput = kMaxHonestBacklog;
// A channel's receive window is sized to the path once the client has sent
// this much on it (see GrowWindow).
constexpr uint64_t kGrowAfter = 512 * 1024;
// How long a connection stays quiet before its engines give back the room
// their buffers grew to.
constexpr milliseconds kTrimAfter{1000};
// Bytes handed to one ssh_channel_write call: the first ones small, then up
// to kWriteChunk once the client's packets proved large enough.
constexpr size_t kFirstWrite = 4 * 1024;
constexpr size_t kWriteChunk = 256 * 1024;
// A write split into more packets than this must carry kMinPacketPayload
// bytes per packet on average (a few more packets may go out during the
// call: window adjustments, replies to the client's requests).
constexpr uint64_t kPacketSlack = 8;
constexpr size_t kMinPacketPayload = 256;

// The smallest largest-packet a client may name for its channel. Honest
// clients take 16 or 32 KiB; libssh's ssh_channel_write never returns for a
// client that names exactly 10 bytes (it queues empty packets for ever) and
// multiplies every byte sent for one that names a little more.
constexpr uint32_t kMinClientPacket = 1024;

// libssh keeps a channel's window sizes and the client's largest packet
// private; they are read from its channel record (the layout of 0.8 to
// 0.10), but only after three of its fields matched what the public API and
// libssh's own constant say, so any other layout reads as unknown.
struct ChannelHead {
  void* session;
  uint32_t local_channel, local_window;
  int local_eof;
  uint32_t local_maxpacket, remote_channel, remote_window;
  int remote_eof;
  uint32_t remote_maxpacket;
};

std::optional<ChannelHead> ReadChannelHead(ssh_channel ch) {
#if LIBSSH_VERSION_MAJOR == 0 && LIBSSH_VERSION_MINOR >= 8 && LIBSSH_VERSION_MINOR <= 10
  ChannelHead h;
  std::memcpy(&h, ch, sizeof h);
  // libssh accepts a client's channel with a largest packet of 35000.
  if (h.session != ssh_channel_get_session(ch) || h.local_maxpacket != 35000 ||
      h.remote_window != ssh_channel_window_size(ch)) {
    return std::nullopt;
  }
  return h;
#else
  (void)ch;
  return std::nullopt;
#endif
}

// The largest data packet the client takes on ch, or 0 when it cannot be
// told.
uint32_t ClientMaxPacket(ssh_channel ch) {
  auto h = ReadChannelHead(ch);
  return h ? h->remote_maxpacket : 0;
}

// The connection whose thread is authenticating a client, for libssh's
// log callback (which libssh keeps per thread).
thread_local SshConn* tl_authenticating = nullptr;

// Reads libssh's log on this thread for as long as it lives; nothing is
// formatted outside authentication.
class AuthLogWatch {
 public:
  explicit AuthLogWatch(SshConn* conn, ssh_logging_callback cb) {
    tl_authenticating = conn;
    ssh_set_log_callback(cb);
    // The level of libssh's notes about each authentication request.
    ssh_set_log_level(SSH_LOG_PACKET);
  }
  // The callback stays (libssh takes no empty one); without a connection
  // and at this level it is never called.
  ~AuthLogWatch() {
    ssh_set_log_level(SSH_LOG_NOLOG);
    tl_authenticating = nullptr;
  }
  AuthLogWatch(const AuthLogWatch&) = delete;
  AuthLogWatch& operator=(const AuthLogWatch&) = delete;
};

int PollMs(milliseconds d) {
  if (d.count() < 0) return 0;
  return static_cast<int>(std::min<int64_t>(d.count(), 1000));
}

}  // namespace

SshConn::SshConn(SshServer* srv, ConnMeta meta, const ConnCallbacks& callbacks)
    : srv_(srv),
      o_(srv->options()),
      cb_(callbacks),
      meta_(std::move(meta)),
      log_(o_.log),
      budget_(std::make_shared<engine::HandleBudget>(o_.engine.max_handles, o_.handle_room)) {}

SshConn::~SshConn() {
  if (event_ != nullptr) ssh_event_free(event_);
  // ssh_free frees the channels of the session and closes the socket.
  if (s_ != nullptr) ssh_free(s_);
}

bool SshConn::Ended() const { return srv_->IsEnded(meta_.id); }

EndReason SshConn::Run(platform::Socket socket) {
  // libssh's log level and callback are per thread.
  ssh_set_log_level(SSH_LOG_NOLOG);
  login_bound_ = o_.handshake_timeout;
  if (meta_.login_grace.count() > 0) login_bound_ = std::min(login_bound_, meta_.login_grace);
  auto deadline = Clock::now() + login_bound_;
  EndReason reason = EndReason::kHandshakeFailed;
  s_ = ssh_new();
  if (s_ != nullptr) {
    SetWaitLimit(login_bound_);
    const platform::NativeSocket raw = socket.native();
    int rc;
    {
      std::lock_guard<std::mutex> lock(srv_->bind_mu_);
      rc = ssh_bind_accept_fd(static_cast<ssh_bind>(srv_->bind_), s_, raw);
    }
    if (ssh_get_fd(s_) == raw) (void)socket.Release();  // libssh owns it from here
    sock_ = raw;
    if (rc == SSH_OK) {
      reason = Handshake(deadline);
      if (reason == EndReason::kClientClosed) reason = ServeChannels();
    }
  }
  // Shut the engines, then let the front end close what it opened.
  Error lost = reason == EndReason::kClientClosed
                   ? Error()
                   : Error::New(ErrorKind::kClosed, "connection ended: " + std::string(EndReasonText(reason)));
  for (auto& c : chans_) {
    if (c->engine) c->engine->Shutdown(lost);
  }
  if (logged_in_ && cb_.on_logout) cb_.on_logout(meta_);
  srv_->Untrack(meta_.id);
  if (s_ != nullptr && reason != EndReason::kStopped && reason != EndReason::kError) {
    ssh_disconnect(s_);
  }
  return reason;
}

void SshConn::CountAuth(bool is_none) {
  // OpenSSH clients open with a "none" request to learn the methods; only
  // that first probe is free.
  if (!(is_none && first_auth_)) ++auth_requests_;
  first_auth_ = false;
}

int SshConn::OnAuthPassword(ssh_session, const char* user, const char* password, void* userdata) {
  auto* self = static_cast<SshConn*>(userdata);
  self->CountAuth(false);
  if (self->authenticated_) return SSH_AUTH_DENIED;
  ConnMeta meta = self->meta_;
  meta.user = user != nullptr ? user : "";
  if (self->cb_.password && self->cb_.password(meta, password != nullptr ? password : "")) {
    self->meta_.user = meta.user;
    self->authenticated_ = true;
    return SSH_AUTH_SUCCESS;
  }
  return SSH_AUTH_DENIED;
}

int SshConn::OnAuthNone(ssh_session, const char*, void* userdata) {
  static_cast<SshConn*>(userdata)->CountAuth(true);
  return SSH_AUTH_DENIED;
}

int SshConn::OnAuthPubkey(ssh_session, const char* user, ssh_key_struct* key, char state, void* userdata) {
  auto* self = static_cast<SshConn*>(userdata);
  const bool verified = state == SSH_PUBLICKEY_STATE_VALID;
  if (self->authenticated_ || !self->meta_.publickey || !self->cb_.publickey ||
      (state != SSH_PUBLICKEY_STATE_NONE && !verified)) {
    // Without public keys on offer every request is an attempt, as any
    // other method's.
    self->CountAuth(false);
    return SSH_AUTH_DENIED;
  }
  self->first_auth_ = false;
  ConnMeta meta = self->meta_;
  meta.user = user != nullptr ? user : "";
  if (self->cb_.publickey(meta, key, verified)) {
    if (verified) {
      self->meta_.user = meta.user;
      self->authenticated_ = true;
    }
    // For a probe libssh answers that the key would do (PK_OK).
    return SSH_AUTH_SUCCESS;
  }
  // SECURITY: not an attempt, but bounded on its own.
  ++self->refused_keys_;
  return SSH_AUTH_DENIED;
}

void SshConn::OnLibsshLog(int, const char* function, const char* message, void*) {
  SshConn* self = tl_authenticating;
  if (self == nullptr || function == nullptr || message == nullptr ||
      std::string_view(function) != "ssh_packet_userauth_request") {
    return;
  }
  const std::string_view m(message);
  if (m.find("Received an invalid signature from peer") != std::string_view::npos) {
    self->bad_signature_ = true;
    return;
  }
  // "Auth request for service ssh-connection, method publickey for user 'name'"
  constexpr std::string_view kUser = " for user '";
  const size_t at = m.find(kUser);
  if (m.find("Auth request for service") != std::string_view::npos && at != std::string_view::npos &&
      m.back() == '\'') {
    self->auth_user_ = std::string(m.substr(at + kUser.size(), m.size() - at - kUser.size() - 1));
  }
}

int SshConn::OnMessage(ssh_session, ssh_message msg, void* userdata) {
  // Authentication methods without a callback (keyboard-interactive,
  // host-based ...) also count. Returning 1 lets libssh refuse the message.
  if (ssh_message_type(msg) == SSH_REQUEST_AUTH) static_cast<SshConn*>(userdata)->CountAuth(false);
  return 1;
}

ssh_channel SshConn::OnChannelOpen(ssh_session session, void* userdata) {
  auto* self = static_cast<SshConn*>(userdata);
  if (!self->authenticated_ || self->refused_) return nullptr;
  if (self->OpenChannels() >= static_cast<size_t>(self->o_.max_channels)) {
    // Reported once per connection: the client learns it from the refusal.
    if (std::exchange(self->channel_limit_logged_, true)) return nullptr;
    self->log_.Log(log::events::kSftpLimit, {log::Str("remote", self->meta_.remote), log::Str("user", self->meta_.user),
                                   log::Str("reason", "too many channels"),
                                   log::Int("max_channels", self->o_.max_channels)});
    return nullptr;
  }
  ssh_channel ch = ssh_channel_new(session);
  if (ch == nullptr) return nullptr;
  auto c = std::make_unique<Chan>();
  c->conn = self;
  c->ch = ch;
  c->cb.userdata = c.get();
  c->cb.channel_data_function = &SshConn::OnData;
  c->cb.channel_eof_function = &SshConn::OnEof;
  c->cb.channel_close_function = &SshConn::OnClose;
  c->cb.channel_subsystem_request_function = &SshConn::OnSubsystem;
  // No shell, exec, pty, env or agent callbacks: libssh answers those
  // requests with a refusal.
  ssh_callbacks_init(&c->cb);
  ssh_set_channel_callbacks(ch, &c->cb);
  self->chans_.push_back(std::move(c));
  self->had_channel_ = true;
  return ch;
}

int SshConn::OnSubsystem(ssh_session, ssh_channel, const char* subsystem, void* userdata) {
  auto* c = static_cast<Chan*>(userdata);
  if (c->engine || c->done || subsystem == nullptr || std::string_view(subsystem) != "sftp" ||
      !c->conn->handlers_) {
    return SSH_ERROR;
  }
  // SECURITY: refused before anything is written to the channel (see
  // kMinClientPacket); the connection ends.
  if (uint32_t most = ClientMaxPacket(c->ch); most != 0 && most < kMinClientPacket) {
    c->conn->Refuse("client takes only tiny packets");
    return SSH_ERROR;
  }
  engine::EngineOptions eo = c->conn->o_.engine;
  // Room for all that libssh may hold back (see Pump), so it can always be
  // taken in one go.
  eo.max_input = std::max(eo.max_input, kMinEngineInput);
  eo.budget = c->conn->budget_;
  c->engine = std::make_unique<engine::Engine>(*c->conn->handlers_, eo);
  return SSH_OK;
}

int SshConn::OnData(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* userdata) {
  auto* c = static_cast<Chan*>(userdata);
  if (len > std::max(kMaxHonestBacklog, c->window_peak)) {
    // SECURITY: past its window; dropped here (the connection ends) so that
    // libssh does not keep it.
    c->overrun = true;
    return static_cast<int>(len);
  }
  if (is_stderr || !c->engine || c->done || c->overrun) return static_cast<int>(len);  // nothing listens: discard
  // Older bytes a top-up returned go first; until they are fed this stays
  // in libssh's buffer.
  if (c->held_pos < c->held.size()) {
    c->unread = len;
    return 0;
  }
  // Take only what the engine has room for; the rest stays in libssh's
  // buffer, which keeps the client's window closed (back-pressure).
  size_t take = std::min<size_t>(len, c->engine->InputRoom());
  if (take > 0) {
    c->engine->Feed(std::string_view(static_cast<const char*>(data), take));
    c->received += take;
    c->conn->Touch();
  }
  c->unread = len - take;
  return static_cast<int>(take);
}

void SshConn::OnEof(ssh_session, ssh_channel, void* userdata) { static_cast<Chan*>(userdata)->remote_eof = true; }

void SshConn::OnClose(ssh_session, ssh_channel, void* userdata) {
  auto* c = static_cast<Chan*>(userdata);
  c->remote_closed = true;
  c->remote_eof = true;
}

EndReason SshConn::Handshake(Clock::time_point deadline) {
  scb_.userdata = this;
  scb_.auth_password_function = &SshConn::OnAuthPassword;
  scb_.auth_none_function = &SshConn::OnAuthNone;
  scb_.auth_pubkey_function = &SshConn::OnAuthPubkey;
  scb_.channel_open_request_session_function = &SshConn::OnChannelOpen;
  ssh_callbacks_init(&scb_);
  ssh_set_server_callbacks(s_, &scb_);
  ssh_set_message_callback(s_, &SshConn::OnMessage, this);
  ssh_set_auth_methods(s_, SSH_AUTH_METHOD_PASSWORD | (meta_.publickey ? SSH_AUTH_METHOD_PUBLICKEY : 0));
  ssh_set_counters(s_, &sock_counter_, &raw_counter_);

  if (ssh_handle_key_exchange(s_) != SSH_OK) {
    if (Ended()) return EndReason::kStopped;
    return Clock::now() >= deadline ? TooLate() : EndReason::kHandshakeFailed;
  }
  event_ = ssh_event_new();
  if (event_ == nullptr || ssh_event_add_session(event_, s_) != SSH_OK) return EndReason::kError;

  std::optional<AuthLogWatch> watch;
  if (meta_.publickey && cb_.publickey) watch.emplace(this, &SshConn::OnLibsshLog);
  while (!authenticated_) {
    if (bad_signature_) {
      // libssh dropped the request without an answer, so the client would
      // wait for one until the deadline: it ends the connection. libssh
      // gives its reason only as the session's error text.
      const char* err = ssh_get_error(s_);
      const BadSignature why = err != nullptr && std::string_view(err).find("doesn't match server preference") !=
                                                     std::string_view::npos
                                   ? BadSignature::kRsaSha1
                                   : BadSignature::kWrong;
      CountAuth(false);
      if (cb_.bad_signature) {
        ConnMeta meta = meta_;
        meta.user = auth_user_;
        cb_.bad_signature(meta, why);
      }
      ssh_session_set_disconnect_message(s_, why == BadSignature::kRsaSha1 ? "RSA signatures with SHA-1 are not accepted"
                                                                            : "public key signature does not verify");
      return EndReason::kAuthFailed;
    }
    if (refused_keys_ >= o_.max_refused_keys) {
      ssh_session_set_disconnect_message(s_, "too many public keys offered");
      ssh_event_dopoll(event_, 100);
      return EndReason::kAuthFailed;
    }
    if (auth_requests_ >= o_.max_auth_tries) {
      // Poll once more so the refusal and the reason reach the client.
      ssh_session_set_disconnect_message(s_, "too many authentication failures");
      ssh_event_dopoll(event_, 100);
      return EndReason::kAuthFailed;
    }
    auto left = duration_cast<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return TooLate();
    int rc = ssh_event_dopoll(event_, PollMs(left));
    if (Ended()) return EndReason::kStopped;
    if (rc == SSH_ERROR || (ssh_get_status(s_) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0) {
      return EndReason::kHandshakeFailed;
    }
  }
  watch.reset();
  if (cb_.on_login) {
    auto h = cb_.on_login(meta_);
    if (!h.ok()) return EndReason::kLoginRefused;
    handlers_ = std::move(h.value());
  } else {
    return EndReason::kLoginRefused;
  }
  logged_in_ = true;
  // A shorter login grace bounded the handshake alone.
  SetWaitLimit(o_.handshake_timeout);
  return EndReason::kClientClosed;  // handshake done
}

size_t SshConn::OpenChannels() const {
  return static_cast<size_t>(std::count_if(chans_.begin(), chans_.end(), [](auto& c) { return !c->remote_closed; }));
}

void SshConn::Refuse(std::string_view reason) {
  if (refused_) return;
  refused_ = true;
  log_.Log(log::events::kSftpLimit,
            {log::Str("remote", meta_.remote), log::Str("user", meta_.user), log::Str("reason", std::string(reason))});
}

void SshConn::SetWaitLimit(milliseconds limit) {
  // Whole seconds, rounded up: the key exchange ends at the deadline or
  // just after it, never before.
  long secs = std::max<long>(1, static_cast<long>(std::chrono::ceil<std::chrono::seconds>(limit).count()));
  ssh_options_set(s_, SSH_OPTIONS_TIMEOUT, &secs);
}

EndReason SshConn::TooLate() {
  if (meta_.login_grace.count() <= 0) return EndReason::kHandshakeFailed;
  log_.Log(log::events::kLoginTimeout, {log::Str("remote", meta_.remote),
                              log::Int("seconds", std::chrono::ceil<std::chrono::seconds>(login_bound_).count())});
  return EndReason::kLoginTimeout;
}

bool SshConn::Pump(Chan* c) {
  if (c->done) {
    Release(c);
    return false;
  }
  if (c->overrun) {
    Refuse("client sent past its window");
    EndChannel(c, false);
    return false;
  }
  engine::Engine* e = c->engine.get();
  if (e != nullptr) {
    for (int round = 0; round < 64; ++round) {
      bool progress = false;
      if (c->held_pos < c->held.size()) {
        size_t before = c->held_pos;
        FeedHeld(c);
        progress = c->held_pos != before;
      }
      // Data libssh kept back while the engine was full. It is taken only
      // when all of it fits: every read re-opens libssh's receive window, so
      // reading a little at a time would let its buffer grow without bound.
      int buffered = c->held_pos < c->held.size() ? 0 : ssh_channel_poll(c->ch, 0);
      if (buffered > 0 && static_cast<size_t>(buffered) <= e->InputRoom()) {
        while (buffered > 0) {
          char buf[kDrainChunk];
          uint32_t want = static_cast<uint32_t>(std::min(static_cast<size_t>(buffered), kDrainChunk));
          int n = ssh_channel_read_nonblocking(c->ch, buf, want, 0);
          if (n <= 0) break;
          e->Feed(std::string_view(buf, static_cast<size_t>(n)));
          c->received += static_cast<uint64_t>(n);
          c->unread -= std::min(c->unread, static_cast<size_t>(n));
          buffered -= n;
          Touch();
          progress = true;
        }
      }
      if (e->CanProcess()) {
        Error err = e->Process();
        progress = true;
        if (!err.ok()) {
          log_.Log(log::events::kSftpProtocolError, {log::Str("remote", meta_.remote), log::Str("user", meta_.user),
                                              log::Str("error", err.message())});
          EndChannel(c, false);
          return false;
        }
      }
      if (!Flush(c, &progress)) return false;
      if (!progress) break;
    }
    if (!c->done) GrowWindow(c);
  }
  // What a top-up returned is served before the end of input counts.
  const bool drained = e == nullptr || (!e->CanProcess() && e->Output().empty() && c->held_pos == c->held.size());
  if (c->remote_closed || (c->remote_eof && drained)) {
    EndChannel(c, !c->remote_closed || e == nullptr || e->Output().empty());
    Release(c);
    return false;
  }
  return true;
}

bool SshConn::FeedHeld(Chan* c) {
  size_t left = c->held.size() - c->held_pos;
  size_t n = std::min(left, c->engine->InputRoom());
  if (n > 0) {
    c->engine->Feed(std::string_view(c->held).substr(c->held_pos, n));
    c->held_pos += n;
    Touch();
  }
  if (c->held_pos < c->held.size()) return false;
  std::string().swap(c->held);
  c->held_pos = 0;
  return true;
}

void SshConn::GrowWindow(Chan* c) {
  engine::Engine* e = c->engine.get();
  if (e == nullptr || c->remote_eof) return;
  auto head = ReadChannelHead(c->ch);
  if (!head) return;  // libssh's own window management stays
  const auto now = Clock::now();
  // Every byte of the channel libssh has taken in so far.
  const uint64_t arrived = c->received + c->unread;
  if (c->probing && arrived > c->probe_limit) {
    c->probing = false;
    auto sample = duration_cast<std::chrono::microseconds>(now - c->probe_sent);
    // The smallest sample is the round trip; larger ones also hold the
    // client's own pauses.
    if (c->channel_rtt.count() == 0 || sample < c->channel_rtt) c->channel_rtt = sample;
  }
  // Channels that upload little (listings, small files) keep libssh's
  // window and take nothing from the budget.
  if (arrived < kGrowAfter) return;
  // The client may still send what it was given; the share never drops
  // below that.
  const size_t credit = head->local_window + c->unread + (c->held.size() - c->held_pos);
  // A relay or jump host in the path hides most of the round trip from
  // TCP; the channel's own sample covers it.
  const auto rtt = std::max(c->path_rtt, c->channel_rtt);
  const auto interval = std::max<Clock::duration>(rtt, milliseconds(20));
  if (c->rate_since == Clock::time_point{}) {
    c->rate_since = now;
    c->rate_mark = arrived;
    c->path_rtt = platform::SocketRoundTrip(sock_);
    c->window.Set(std::max(kMinUploadWindow, credit));
  } else if (now - c->rate_since >= interval) {
    c->path_rtt = platform::SocketRoundTrip(sock_);
    double secs = std::chrono::duration<double>(now - c->rate_since).count();
    double rate = static_cast<double>(arrived - c->rate_mark) / secs;
    c->rate_since = now;
    c->rate_mark = arrived;
    c->window.Set(std::max(UploadWindow(rtt, rate), credit));
  }
  const size_t target = c->window.held();
  // SECURITY: a client whose data the engine has not taken (the disk or
  // the replies are behind) gets nothing more: what it was given bounds
  // what it can make us hold.
  if (c->unread > 0 || c->held_pos < c->held.size() || e->CanProcess()) return;
  // Topped up in steps of an eighth: one adjustment per few packets.
  if (static_cast<size_t>(head->local_window) + target / 8 > target) return;
  if (!c->probing) {
    c->probing = true;
    c->probe_sent = now;
    c->probe_limit = arrived + head->local_window;
  }
  c->window_peak = std::max(c->window_peak, target);
  if (grow_buf_.data() == nullptr) grow_buf_ = platform::PageBlock(kMaxUploadWindow);
  if (grow_buf_.data() == nullptr) return;
  // With nothing buffered, a read for `target` bytes makes libssh grant the
  // window up to `target`. It also takes in what is waiting on the socket:
  // the data callback is offered it first, and what that left is returned
  // here, older than anything the callback sees later.
  int n = ssh_channel_read_timeout(c->ch, grow_buf_.data(), static_cast<uint32_t>(target), 0, 0);
  if (n <= 0) return;
  c->received += static_cast<uint64_t>(n);
  c->unread -= std::min(c->unread, static_cast<size_t>(n));
  c->held.assign(grow_buf_.data(), static_cast<size_t>(n));
  c->held_pos = 0;
  FeedHeld(c);
}

bool SshConn::Flush(Chan* c, bool* progress) {
  engine::Engine* e = c->engine.get();
  while (!e->Output().empty()) {
    // SECURITY: libssh keeps whatever the socket does not take, and the
    // client's window may be huge. Writing only while libssh holds nothing
    // unsent bounds that to one write, whatever the client grants.
    if ((ssh_get_status(s_) & SSH_WRITE_PENDING) != 0) break;
    uint32_t win = ssh_channel_window_size(c->ch);
    if (win == 0) break;
    if (c->write_limit == 0) c->write_limit = kFirstWrite;
    std::string_view out = e->Output();
    size_t n = std::min({out.size(), static_cast<size_t>(win), c->write_limit});
    const uint64_t before = raw_counter_.out_packets;
    int w = ssh_channel_write(c->ch, out.data(), static_cast<uint32_t>(n));
    if (w < 0) {
      EndChannel(c, false);
      return false;
    }
    if (w == 0) break;
    // SECURITY: the client names the largest packet it takes. Tiny packets
    // would multiply the bytes libssh holds and the work per byte sent.
    const uint64_t packets = raw_counter_.out_packets - before;
    if (packets > kPacketSlack && static_cast<uint64_t>(w) / packets < kMinPacketPayload) {
      Refuse("client takes only tiny packets");
      EndChannel(c, false);
      return false;
    }
    c->write_limit = std::min(c->write_limit * 2, kWriteChunk);
    e->ConsumeOutput(static_cast<size_t>(w));
    Touch();
    *progress = true;
  }
  return true;
}

void SshConn::EndChannel(Chan* c, bool clean) {
  if (c->done) return;
  c->done = true;
  c->window.Set(0);
  if (c->engine) {
    c->engine->Shutdown(clean ? Error() : Error::New(ErrorKind::kClosed, "sftp channel closed"));
    c->engine.reset();
  }
  if (!c->remote_closed) {
    if (clean) ssh_channel_request_send_exit_status(c->ch, 0);
    ssh_channel_send_eof(c->ch);
  }
  ssh_channel_close(c->ch);
}

void SshConn::Release(Chan* c) {
  // Until the client closes its side the callbacks stay, so that what it
  // still sends is dropped instead of buffered by libssh.
  if (c->ch == nullptr || !c->remote_closed) return;
  // From here libssh alone finishes the channel: no callback may reach this
  // Chan again.
  ssh_remove_channel_callbacks(c->ch, &c->cb);
  ssh_channel_free(c->ch);
  c->ch = nullptr;
}

EndReason SshConn::ServeChannels() {
  ssh_set_blocking(s_, 0);
  auto now = Clock::now();
  last_activity_ = now;
  const auto ka_every = std::max(o_.keepalive_every, milliseconds(1));
  auto next_ka = now + ka_every;
  bool ka_pending = false;
  int ka_missed = 0;
  uint64_t packets_at_send = 0;
  milliseconds idle_tick{0};
  if (o_.idle.count() > 0) idle_tick = std::clamp(o_.idle / 4, milliseconds(1), milliseconds(30000));
  auto next_idle = now + idle_tick;
  // Set while the client has no channel left after having had one.
  bool in_grace = false;
  Clock::time_point grace_until{};

  for (;;) {
    now = Clock::now();
    auto wake = next_ka;
    if (idle_tick.count() > 0) wake = std::min(wake, next_idle);
    if (in_grace) wake = std::min(wake, grace_until);
    if (!trimmed_) wake = std::min(wake, last_activity_ + kTrimAfter);
    bool busy = std::any_of(chans_.begin(), chans_.end(), [](auto& c) {
      return !c->done && c->engine &&
             (c->engine->CanProcess() || (c->held_pos < c->held.size() && c->engine->InputRoom() > 0));
    });
    int rc = ssh_event_dopoll(event_, busy ? 0 : PollMs(duration_cast<milliseconds>(wake - now) + milliseconds(1)));
    if (Ended()) return EndReason::kStopped;
    if (rc == SSH_ERROR || (ssh_get_status(s_) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0 || !ssh_is_connected(s_)) {
      bool any_open = std::any_of(chans_.begin(), chans_.end(), [](auto& c) { return !c->done; });
      return any_open ? EndReason::kError : EndReason::kClientClosed;
    }
    for (auto it = chans_.begin(); it != chans_.end();) {
      Pump(it->get());
      if ((*it)->done && (*it)->ch == nullptr) {
        it = chans_.erase(it);
      } else {
        ++it;
      }
    }
    if (refused_) return EndReason::kLimit;
    now = Clock::now();
    if (!trimmed_ && now - last_activity_ >= kTrimAfter) {
      for (auto& c : chans_) {
        if (c->engine) c->engine->Trim();
      }
      trimmed_ = true;
    }
    // A clean end: the client had its channels and closed them all; it gets
    // the grace time to disconnect by itself.
    if (had_channel_ && chans_.empty()) {
      if (!in_grace) {
        in_grace = true;
        grace_until = now + o_.close_grace;
      }
      if (now >= grace_until) return EndReason::kClientClosed;
    } else {
      in_grace = false;
    }
    if (now >= next_ka) {
      next_ka = now + ka_every;
      uint64_t packets = raw_counter_.in_packets + sock_counter_.in_packets;
      // Any packet from the client since the request went out counts as its
      // answer, whatever it is.
      if (ka_pending && packets != packets_at_send) {
        ka_pending = false;
        ka_missed = 0;
      }
      if (ka_pending) {
        if (++ka_missed >= o_.keepalive_missed) {
          log_.Log(log::events::kKeepaliveTimeout, {log::Str("remote", meta_.remote), log::Str("user", meta_.user)});
          return EndReason::kKeepaliveTimeout;
        }
      } else {
        // Counted before sending: the second call below may already take in
        // the client's answer to the request the first one sent, and that
        // answer must count.
        packets_at_send = raw_counter_.in_packets + sock_counter_.in_packets;
        // In non-blocking mode the call sends and returns SSH_AGAIN; when it
        // first collects the outcome of an earlier request, call it again.
        for (int i = 0; i < 2 && ssh_send_keepalive(s_) != SSH_AGAIN; ++i) {
        }
        ka_pending = true;
      }
    }
    if (idle_tick.count() > 0 && now >= next_idle) {
      next_idle = now + idle_tick;
      if (now - last_activity_ >= o_.idle) {
        log_.Log(log::events::kIdleTimeout, {log::Str("remote", meta_.remote), log::Str("user", meta_.user),
                                   log::Int("minutes", o_.idle_minutes)});
        return EndReason::kIdleTimeout;
      }
    }
  }
}

}  // namespace tb::sftpd
