// ControlSession: one client of the engine as its control connection sees
// it: the greeting, the command loop and its dispatch, the replies, AUTH TLS
// on the control connection, the login and its time and command budget, and
// the session state the commands change (user, current folder, TYPE, PROT,
// REST, RNFR). Transfers go through the client's DataChannel.
//
// Created by the Server for each accepted connection. Run is the control
// thread's body; that thread alone reads from and writes to the control
// connection and touches the session state. Close, SetValue and Value may
// come from any thread (the driver's, the server's); mu_ guards what they
// touch.
#ifndef TB_FTPD_ENGINE_SESSION_H_
#define TB_FTPD_ENGINE_SESSION_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ftpd/engine/addr.h"
#include "ftpd/engine/conn.h"
#include "ftpd/engine/data_channel.h"
#include "ftpd/engine/driver.h"
#include "ftpd/engine/lines.h"
#include "ftpd/engine/tls.h"
#include "log/log.h"

namespace tb::ftpd::engine {

class Server;

// Command lines a client may send before it has logged in; the next one is
// answered 421 and the connection closes. A real client's exchange before
// login (FEAT, AUTH, PBSZ, PROT, USER, PASS, OPTS, SYST ...) stays under
// 10, and a failed password closes the connection anyway, so 20 leaves
// room and still stops a client that keeps a slot busy with NOOP or junk.
inline constexpr int kMaxCommandsBeforeLogin = 20;

class ControlSession : public ClientContext {
 public:
  // REQUIRES: srv outlives Run.
  ControlSession(Server* srv, uint32_t id, Accepted conn);
  // REQUIRES: Run has returned (or never started).
  ~ControlSession() override = default;

  // The control thread's body: greeting, command loop, wind-down. Tells the
  // server it has finished as its last step.
  void Run();

  uint32_t Id() const override { return id_; }
  std::string RemoteAddr() const override;
  std::string RemoteIP() const override { return remote_.ip.String(); }
  void Close() override;
  void SetValue(std::shared_ptr<void> value) override;
  std::shared_ptr<void> Value() const override;

 private:
  // The command handlers, one per verb, and the table that finds them
  // (commands.cc).
  struct Verbs;

  // The control connection.
  void Reply(int code, std::string_view text);
  void ReplyLines(int code, std::string_view first, const std::vector<std::string>& middle, std::string_view last);
  // A multi-line reply whose middle lines are the folder's entries, sent
  // batch by batch as they are read.
  void ReplyListing(int code, std::string_view first, DirReader& dir, std::string_view last);
  bool ReadLine(std::string* line);
  // Runs one command line (commands.cc).
  void Dispatch(const std::string& line);
  // The TLS handshake of the control connection, with tls_ set.
  Error ControlHandshake();
  Deadline WriteDeadline() const;
  Deadline HandshakeDeadline() const;

  // Login budget: the grace time and the number of command lines allowed
  // before the first login.
  bool AwaitingLogin() const { return !ever_logged_in_ && login_grace_.count() > 0; }
  // The earlier of `d` and the login deadline while that applies.
  Deadline LoginBound(Deadline d) const;
  bool LoginExpired() const { return AwaitingLogin() && Clock::now() >= login_deadline_; }
  // Tells the driver, answers 421 when `reply` (not inside a TLS handshake)
  // and ends the session.
  void EndForLoginTime(bool reply);
  // Counts one command line before the first login; false (after the 421
  // reply) when it is one too many.
  bool CountBeforeLogin();

  // Transfers: the opening reply and the start, and the final reply once
  // the data channel has its outcome.
  void StartTransfer(DataChannel::Job job, std::string_view opening);
  void FinishTransfer();

  Server* const srv_;
  const uint32_t id_;
  const HostPort remote_;
  const HostPort local_;
  const log::Logger log_;
  // The session id context of this client's TLS connections when data
  // connections must resume the control connection's session; empty
  // otherwise.
  const std::string tls_session_context_;
  std::unique_ptr<Conn> ctrl_;
  LineReader reader_;
  Deadline idle_deadline_{};
  bool quit_ = false;

  // Login budget.
  const std::chrono::seconds login_grace_;
  const Deadline login_deadline_;
  std::function<void()> on_first_login_;
  bool ever_logged_in_ = false;
  int commands_before_login_ = 0;

  // Session state.
  std::string user_;
  bool user_sent_ = false;
  bool logged_in_ = false;
  std::shared_ptr<FileSystem> fs_;
  std::string cwd_ = "/";
  bool prot_private_ = false;
  bool binary_ = false;
  bool epsv_all_ = false;
  int64_t rest_ = 0;
  std::optional<std::string> rename_from_;
  std::shared_ptr<TLSConfig> tls_;

  DataChannel data_;

  mutable std::mutex mu_;
  bool closed_ = false;          // guarded by mu_
  std::shared_ptr<void> value_;  // guarded by mu_
};

}  // namespace tb::ftpd::engine

#endif  // TB_FTPD_ENGINE_SESSION_H_
