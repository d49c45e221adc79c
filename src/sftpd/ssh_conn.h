// SshConn: one SSH connection of the SFTP server, from the handshake to the
// close, on the thread that calls Run. Internal to the transport.
//
// libssh objects of one connection are used by this thread only; other
// threads end the connection through SshServer::Disconnect/Stop, which shut
// the socket down.
#ifndef TB_SFTPD_SSH_CONN_H_
#define TB_SFTPD_SSH_CONN_H_

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>

#include <chrono>
#include <list>
#include <memory>
#include <optional>

#include "platform/memory.h"
#include "sftpd/engine/engine.h"
#include "sftpd/ssh_server.h"
#include "sftpd/window.h"

namespace tb::sftpd {

class SshConn {
 public:
  // REQUIRES: meta.id is tracked by srv.
  // REQUIRES: callbacks outlive the SshConn.
  SshConn(SshServer* srv, ConnMeta meta, const ConnCallbacks& callbacks);
  ~SshConn();
  SshConn(const SshConn&) = delete;
  SshConn& operator=(const SshConn&) = delete;

  EndReason Run(platform::Socket socket);

 private:
  using Clock = std::chrono::steady_clock;

  // One session channel.
  struct Chan {
    SshConn* conn = nullptr;
    ssh_channel ch = nullptr;
    ssh_channel_callbacks_struct cb{};
    std::unique_ptr<engine::Engine> engine;
    bool remote_eof = false;
    bool remote_closed = false;
    // Ended on our side; the channel stays (discarding what arrives) until
    // the client closes it too, so libssh never buffers for it.
    bool done = false;
    // The client sent more than the window it was given.
    bool overrun = false;
    // Bytes handed to libssh per write; grows once the client's packets
    // prove large enough (see Pump).
    size_t write_limit = 0;
    // Receive window (see GrowWindow): the share of the process budget it
    // holds, data taken from libssh, and what the engine had no room for
    // when a top-up returned it (fed before anything newer).
    WindowShare window{&WindowBudget::Process()};
    size_t window_peak = 0;
    uint64_t received = 0;
    // Bytes libssh holds for the channel: what the data callback last left,
    // less what was read since.
    size_t unread = 0;
    std::chrono::microseconds path_rtt{0};
    std::string held;
    size_t held_pos = 0;
    // Rate over the last interval.
    Clock::time_point rate_since{};
    uint64_t rate_mark = 0;
    // The round trip seen on the channel itself: a top-up sent at
    // probe_sent lets the client go past probe_limit, so the first byte
    // beyond it arrives one round trip later at the earliest.
    bool probing = false;
    Clock::time_point probe_sent{};
    uint64_t probe_limit = 0;
    std::chrono::microseconds channel_rtt{0};
  };

  EndReason Handshake(Clock::time_point deadline);
  // The client is not authenticated by the deadline: kLoginTimeout (and
  // "login_timeout") when a login grace applies, else kHandshakeFailed.
  EndReason TooLate();
  // How long libssh's own blocking waits (the key exchange) may take.
  void SetWaitLimit(std::chrono::milliseconds limit);
  EndReason ServeChannels();
  // Moves data between the channel and its engine; false when the channel
  // has ended.
  bool Pump(Chan* c);
  // Hands the engine's output to libssh, never more than the client's
  // window and only while libssh holds nothing unsent; false when the
  // channel had to end.
  bool Flush(Chan* c, bool* progress);
  // Feeds the engine what a top-up returned earlier, as far as it has room;
  // true when nothing is left over.
  bool FeedHeld(Chan* c);
  // Sizes the channel's receive window to the path and tops it up, unless
  // the engine is behind (the client is then held to what it was given).
  void GrowWindow(Chan* c);
  void EndChannel(Chan* c, bool clean);
  // Frees the libssh channel once both sides have closed it.
  void Release(Chan* c);
  // Channels counted against the limit: all not yet closed by the client.
  size_t OpenChannels() const;
  // Ends the connection for a client that broke a limit.
  void Refuse(std::string_view reason);
  void Touch() {
    last_activity_ = Clock::now();
    trimmed_ = false;
  }
  bool Ended() const;

  // libssh callbacks; `userdata` is the SshConn or the Chan.
  static int OnAuthPassword(ssh_session, const char* user, const char* password, void* userdata);
  static int OnAuthNone(ssh_session, const char* user, void* userdata);
  static int OnAuthPubkey(ssh_session, const char* user, ssh_key_struct*, char state, void* userdata);
  static ssh_channel OnChannelOpen(ssh_session, void* userdata);
  static int OnMessage(ssh_session, ssh_message msg, void* userdata);
  static int OnData(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* userdata);
  static void OnEof(ssh_session, ssh_channel, void* userdata);
  static void OnClose(ssh_session, ssh_channel, void* userdata);
  static int OnSubsystem(ssh_session, ssh_channel, const char* subsystem, void* userdata);

  // Counts one authentication request toward the limit.
  void CountAuth(bool is_none);
  // libssh's log, read on this thread while the client authenticates: it
  // is the only place where a public-key request with a signature that
  // does not verify shows (libssh drops the request without a callback).
  static void OnLibsshLog(int priority, const char* function, const char* message, void* userdata);

  SshServer* srv_;
  const SshServerOptions& o_;
  const ConnCallbacks& cb_;
  ConnMeta meta_;
  log::Logger log_;
  ssh_session s_ = nullptr;
  ssh_event event_ = nullptr;
  ssh_server_callbacks_struct scb_{};
  ssh_counter_struct sock_counter_{};
  ssh_counter_struct raw_counter_{};
  platform::NativeSocket sock_ = platform::kNoSocket;  // the connection's socket, owned by libssh
  // Where a top-up's returned bytes land: as large as the largest window,
  // allocated on first use; pages past what a read fills are never touched.
  platform::PageBlock grow_buf_;

  // The time allowed for the handshake and authentication: the handshake
  // limit, or the login grace when that is shorter.
  std::chrono::milliseconds login_bound_{0};
  int auth_requests_ = 0;
  int refused_keys_ = 0;
  // A signature did not verify (seen in libssh's log); the user name is
  // that of the latest authentication request.
  bool bad_signature_ = false;
  std::string auth_user_;
  bool first_auth_ = true;
  bool authenticated_ = false;
  bool logged_in_ = false;
  std::optional<engine::Handlers> handlers_;
  // Open handles of all channels together.
  const std::shared_ptr<engine::HandleBudget> budget_;
  std::list<std::unique_ptr<Chan>> chans_;
  bool had_channel_ = false;
  bool refused_ = false;  // a limit was broken: the connection ends
  bool channel_limit_logged_ = false;
  Clock::time_point last_activity_;
  // The engines' buffers were given back since the last activity.
  bool trimmed_ = true;
};

}  // namespace tb::sftpd

#endif  // TB_SFTPD_SSH_CONN_H_
