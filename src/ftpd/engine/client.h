// Client: one control connection of the engine and its session state (login,
// current folder, transfer parameters), with the transfer that may run
// beside it.
//
// The control thread (Run) owns the control connection, the session state
// and the data-connection setup; it alone reads from and writes to the
// control connection. A transfer runs on its own thread with the data
// connection and the open file, and hands its result back through a
// waker. mu_ guards the sockets other threads may interrupt, the closed
// flag, the driver's value slot and the transfer's result.
#ifndef TB_FTPD_ENGINE_CLIENT_H_
#define TB_FTPD_ENGINE_CLIENT_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/thread.h"
#include "ftpd/engine/addr.h"
#include "ftpd/engine/conn.h"
#include "ftpd/engine/driver.h"
#include "ftpd/engine/lines.h"
#include "ftpd/engine/listing.h"
#include "ftpd/engine/tls.h"
#include "log/log.h"
#include "platform/socket.h"
#include "platform/waker.h"

namespace tb::ftpd::engine {

class Server;

// Command lines a client may send before it has logged in; the next one is
// answered 421 and the connection closes. A real client's exchange before
// login (FEAT, AUTH, PBSZ, PROT, USER, PASS, OPTS, SYST ...) stays under
// 10, and a failed password closes the connection anyway, so 20 leaves
// room and still stops a client that keeps a slot busy with NOOP or junk.
inline constexpr int kMaxCommandsBeforeLogin = 20;

class Client : public ClientContext {
 public:
  Client(Server* srv, uint32_t id, Accepted conn);
  ~Client() override;

  // The control thread's body: greeting, command loop, cleanup.
  void Run();

  uint32_t Id() const override { return id_; }
  std::string RemoteAddr() const override;
  std::string RemoteIP() const override { return remote_.ip.String(); }
  void Close() override;
  void SetValue(std::shared_ptr<void> value) override;
  std::shared_ptr<void> Value() const override;

  // One command handler; arg is the text after the verb and one blank.
  using Handler = void (Client::*)(const std::string& arg);
  struct Command {
    Handler fn;
    bool needs_login;
    bool needs_arg;
  };

 private:
  // What the transfer thread does once the data connection is open.
  struct Job {
    enum class Kind { kSend, kReceive, kSendText, kSendDir };
    Kind kind = Kind::kSend;
    std::unique_ptr<File> file;  // kSend / kReceive
    std::string text;            // kSendText
    std::unique_ptr<DirReader> dir;         // kSendDir: read batch by batch
    ListFormat format = ListFormat::kLong;  // kSendDir
    std::string prefix;                     // kSendDir: NLST name prefix
    int64_t offset = 0;          // kSend: where reading starts
    std::string path;            // for STAT and the log
  };
  struct Outcome {
    int code = 0;
    std::string text;
  };

  // Control connection.
  void Reply(int code, std::string_view text);
  void ReplyLines(int code, std::string_view first, const std::vector<std::string>& middle,
                  std::string_view last);
  bool ReadLine(std::string* line);
  void Dispatch(const std::string& line);
  Error StartTLS();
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

  // Transfers.
  bool TransferAllowed();
  Error MakeWake();
  void StartTransfer(Job job, std::string_view opening);
  void RunTransfer(Job& job, Conn& conn, Outcome* out);
  // The TLS handshake of a data connection. Under require_tls_reuse it
  // also fails, setting *not_resumed, unless the connection resumed this
  // client's own session.
  Error DataHandshake(Conn& conn, SSL_CTX* tls, bool* not_resumed);
  void FinishTransfer();
  // Stops the running transfer; its outcome if it had one.
  std::optional<Outcome> AbortTransfer();
  Result<platform::Socket> AcceptPassive(platform::Socket& listener);
  Result<platform::Socket> ConnectActive(const HostPort& target);
  void ClearDataSetup();
  // Makes *slot name s (or nothing) for Close and AbortTransfer to shut
  // down; shuts s down at once when the client is already closing.
  void Register(platform::Socket** slot, platform::Socket* s);
  std::string Path(const std::string& arg) const { return JoinPathOf(cwd_, arg); }
  static std::string JoinPathOf(const std::string& cwd, const std::string& arg);
  Error CheckFileError(const Error& err, int* code, std::string* text, bool creating) const;
  // What a listing command names: a file gives its one line, a folder is
  // opened to be read in batches (never held whole).
  struct ListingSource {
    std::vector<std::string> lines;  // the argument is a file
    std::unique_ptr<DirReader> dir;  // the argument is a folder
    std::string prefix;              // NLST: the folder as the client named it
  };
  Result<ListingSource> OpenListing(const std::string& arg, ListFormat format) const;
  // A multi-line reply whose middle lines are the folder's entries, sent
  // batch by batch as they are read.
  void ReplyListing(int code, std::string_view first, DirReader& dir, std::string_view last);

  // Commands (commands.cc).
  void CmdUser(const std::string&);
  void CmdPass(const std::string&);
  void CmdQuit(const std::string&);
  void CmdAuth(const std::string&);
  void CmdPbsz(const std::string&);
  void CmdProt(const std::string&);
  void CmdFeat(const std::string&);
  void CmdOpts(const std::string&);
  void CmdSyst(const std::string&);
  void CmdNoop(const std::string&);
  void CmdPwd(const std::string&);
  void CmdCwd(const std::string&);
  void CmdCdup(const std::string&);
  void CmdType(const std::string&);
  void CmdMode(const std::string&);
  void CmdStru(const std::string&);
  void CmdPasv(const std::string&);
  void CmdEpsv(const std::string&);
  void CmdPort(const std::string&);
  void CmdEprt(const std::string&);
  // PORT and EPRT after parsing: refuses a missing or foreign address.
  void SetActive(std::string_view cmd, std::string_view passive, std::optional<HostPort> hp);
  void CmdRest(const std::string&);
  void CmdRetr(const std::string&);
  void CmdStor(const std::string&);
  void CmdAppe(const std::string&);
  void CmdList(const std::string&);
  void CmdNlst(const std::string&);
  void CmdMlsd(const std::string&);
  void CmdMlst(const std::string&);
  void CmdSize(const std::string&);
  void CmdMdtm(const std::string&);
  void CmdMfmt(const std::string&);
  void CmdDele(const std::string&);
  void CmdRmd(const std::string&);
  void CmdMkd(const std::string&);
  void CmdRnfr(const std::string&);
  void CmdRnto(const std::string&);
  void CmdAbor(const std::string&);
  void CmdStat(const std::string&);
  void CmdAllo(const std::string&);
  void CmdHelp(const std::string&);
  void CmdSite(const std::string&);
  void Store(const std::string& arg, bool append);
  void Listing(const std::string& arg, ListFormat format);
  Error ListenPassive(HostPort* bound);
  // Logs a failed PASV or EPSV and answers it.
  void PassiveFailed(const Error& err);

  friend const Command* FindCommand(std::string_view verb);

  Server* srv_;
  const uint32_t id_;
  HostPort remote_;
  HostPort local_;
  log::Logger log_;
  std::unique_ptr<Conn> ctrl_;
  LineReader reader_;
  // Raised when a transfer finished. Made at the first transfer (MakeWake),
  // so that a connection that never transfers holds one descriptor.
  std::unique_ptr<platform::Waker> wake_;
  Deadline idle_deadline_{};
  bool quit_ = false;

  // Login budget; control thread only.
  const std::chrono::seconds login_grace_;
  const Deadline login_deadline_;
  std::function<void()> on_first_login_;
  bool ever_logged_in_ = false;
  int commands_before_login_ = 0;

  // Session state; control thread only.
  std::string user_;
  bool user_sent_ = false;
  bool logged_in_ = false;
  std::shared_ptr<FileSystem> fs_;
  std::string cwd_ = "/";
  bool prot_private_ = false;
  bool pbsz_ = false;
  bool binary_ = false;
  bool epsv_all_ = false;
  int64_t rest_ = 0;
  std::optional<std::string> rename_from_;
  platform::Socket pasv_;              // passive listener waiting for a transfer
  std::optional<HostPort> active_;     // PORT/EPRT target
  std::shared_ptr<TLSConfig> tls_;
  // The session id context of this client's TLS connections when data
  // connections must resume the control connection's session; empty
  // otherwise. Constant after construction.
  std::string tls_session_context_;

  // The running transfer.
  Thread xfer_;
  bool xfer_running_ = false;          // control thread only
  std::atomic<bool> xfer_abort_{false};
  std::atomic<int64_t> xfer_bytes_{0};
  std::string xfer_path_;              // control thread only

  mutable std::mutex mu_;
  bool closed_ = false;                // guarded by mu_
  platform::Socket* data_listen_ = nullptr;  // guarded by mu_; for Close
  platform::Socket* data_ = nullptr;         // guarded by mu_; for Close
  std::optional<Outcome> outcome_;     // guarded by mu_
  std::shared_ptr<void> value_;        // guarded by mu_
};

// The handler of a verb (upper case), or nullptr for an unknown verb.
const Client::Command* FindCommand(std::string_view verb);

}  // namespace tb::ftpd::engine

#endif  // TB_FTPD_ENGINE_CLIENT_H_
