// The command table, its dispatch, and the handlers of the FTP verbs.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <map>

#include "ftpd/engine/listing.h"
#include "ftpd/engine/paths.h"
#include "ftpd/engine/server.h"
#include "ftpd/engine/session.h"
#include "log/events.h"

namespace tb::ftpd::engine {
namespace {

// Upper-cases a copy. The cast through unsigned char keeps bytes above 127 from reaching toupper
// as negative values. Arguments such as AUTH, PROT, TYPE and MODE are matched through it, so "a n"
// counts the same as "A N".
std::string Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

// The reply text for a failed file operation: the kinds a client can act on
// get their own words, anything else the fallback.
std::string FileErrorText(const Error& err, std::string_view fallback) {
  // Only permission and not-found errors get their own words. For example, an RNFR whose Stat
  // fails with kNotFound answers "No such file or directory." rather than the caller's "RNFR
  // command failed.".
  if (err.Is(ErrorKind::kPermission)) return "Permission denied.";
  if (err.Is(ErrorKind::kNotFound)) return "No such file or directory.";
  return std::string(fallback);
}

// Commands answered at once while a transfer runs; every other command
// waits for the transfer's end.
bool Immediate(std::string_view verb) { return verb == "ABOR" || verb == "STAT" || verb == "NOOP"; }

}  // namespace

// One handler per verb; arg is the text after the verb and one blank. They
// run on the control thread and work on the session they are given.
struct ControlSession::Verbs {
  using Handler = void (*)(ControlSession& s, const std::string& arg);
  // One table row: the handler plus two gates that Dispatch checks before calling it. needs_login
  // answers 530 to a session that is not logged in, and needs_arg answers 501 to an empty
  // argument.
  struct Command {
    Handler fn;
    bool needs_login;
    bool needs_arg;
  };
  using Job = DataChannel::Job;

  // The handler of a verb (upper case), or nullptr for an unknown verb.
  static const Command* Find(std::string_view verb);

  static void User(ControlSession& s, const std::string& arg);
  static void Pass(ControlSession& s, const std::string& arg);
  static void Quit(ControlSession& s, const std::string& arg);
  static void Auth(ControlSession& s, const std::string& arg);
  static void Pbsz(ControlSession& s, const std::string& arg);
  static void Prot(ControlSession& s, const std::string& arg);
  static void Feat(ControlSession& s, const std::string& arg);
  static void Opts(ControlSession& s, const std::string& arg);
  static void Syst(ControlSession& s, const std::string& arg);
  static void Noop(ControlSession& s, const std::string& arg);
  static void Help(ControlSession& s, const std::string& arg);
  static void Stat(ControlSession& s, const std::string& arg);
  static void Pwd(ControlSession& s, const std::string& arg);
  static void Cwd(ControlSession& s, const std::string& arg);
  static void Cdup(ControlSession& s, const std::string& arg);
  static void Mkd(ControlSession& s, const std::string& arg);
  static void Rmd(ControlSession& s, const std::string& arg);
  static void Dele(ControlSession& s, const std::string& arg);
  static void Rnfr(ControlSession& s, const std::string& arg);
  static void Rnto(ControlSession& s, const std::string& arg);
  static void Size(ControlSession& s, const std::string& arg);
  static void Mdtm(ControlSession& s, const std::string& arg);
  static void Mfmt(ControlSession& s, const std::string& arg);
  static void Site(ControlSession& s, const std::string& arg);
  static void Allo(ControlSession& s, const std::string& arg);
  static void Type(ControlSession& s, const std::string& arg);
  static void Mode(ControlSession& s, const std::string& arg);
  static void Stru(ControlSession& s, const std::string& arg);
  static void Rest(ControlSession& s, const std::string& arg);
  static void Pasv(ControlSession& s, const std::string& arg);
  static void Epsv(ControlSession& s, const std::string& arg);
  static void Port(ControlSession& s, const std::string& arg);
  static void Eprt(ControlSession& s, const std::string& arg);
  static void Abor(ControlSession& s, const std::string& arg);
  static void Retr(ControlSession& s, const std::string& arg);
  static void Stor(ControlSession& s, const std::string& arg);
  static void Appe(ControlSession& s, const std::string& arg);
  static void List(ControlSession& s, const std::string& arg);
  static void Nlst(ControlSession& s, const std::string& arg);
  static void Mlsd(ControlSession& s, const std::string& arg);
  static void Mlst(ControlSession& s, const std::string& arg);

  // The client path arg names, from the current folder.
  static std::string Path(const ControlSession& s, const std::string& arg) { return JoinPath(s.cwd_, arg); }
  // Logs a failed PASV or EPSV and answers it.
  static void PassiveFailed(ControlSession& s, const Error& err);
  // PORT and EPRT after parsing: refuses a missing or foreign address.
  static void SetActive(ControlSession& s, std::string_view cmd, std::string_view passive, std::optional<HostPort> hp);
  // Whether a transfer command may go ahead: a data connection is set up,
  // and it will be encrypted where that is required. Answers when not.
  static bool TransferAllowed(ControlSession& s);
  static void Store(ControlSession& s, const std::string& arg, bool append);
  // What a listing command names: a file gives its one line, a folder is
  // opened to be read in batches (never held whole).
  struct ListingSource {
    std::vector<std::string> lines;  // the argument is a file
    std::unique_ptr<DirReader> dir;  // the argument is a folder
    std::string prefix;              // NLST: the folder as the client named it
  };
  static Result<ListingSource> OpenListing(const ControlSession& s, const std::string& arg, ListFormat format);
  static void Listing(ControlSession& s, const std::string& arg, ListFormat format);
};

// The lookup is an exact match on an upper-case verb, so Dispatch upper-cases first. The
// X-prefixed aliases share the handlers of PWD, CWD, CDUP, RMD and MKD. PASS needs no argument, so
// an empty password still reaches Pass. STAT needs no login here because Stat does its own check
// when given an argument.
const ControlSession::Verbs::Command* ControlSession::Verbs::Find(std::string_view verb) {
  using V = Verbs;
  // verb -> {handler, needs login, needs an argument}
  static const std::map<std::string_view, Command> kTable = {
      {"USER", {&V::User, false, true}},  {"PASS", {&V::Pass, false, false}}, {"QUIT", {&V::Quit, false, false}},
      {"AUTH", {&V::Auth, false, true}},  {"PBSZ", {&V::Pbsz, false, true}},  {"PROT", {&V::Prot, false, true}},
      {"FEAT", {&V::Feat, false, false}}, {"OPTS", {&V::Opts, false, true}},  {"SYST", {&V::Syst, false, false}},
      {"NOOP", {&V::Noop, false, false}}, {"HELP", {&V::Help, false, false}}, {"PWD", {&V::Pwd, true, false}},
      {"XPWD", {&V::Pwd, true, false}},   {"CWD", {&V::Cwd, true, true}},     {"XCWD", {&V::Cwd, true, true}},
      {"CDUP", {&V::Cdup, true, false}},  {"XCUP", {&V::Cdup, true, false}},  {"TYPE", {&V::Type, true, true}},
      {"MODE", {&V::Mode, true, true}},   {"STRU", {&V::Stru, true, true}},   {"PASV", {&V::Pasv, true, false}},
      {"EPSV", {&V::Epsv, true, false}},  {"PORT", {&V::Port, true, true}},   {"EPRT", {&V::Eprt, true, true}},
      {"REST", {&V::Rest, true, true}},   {"RETR", {&V::Retr, true, true}},   {"STOR", {&V::Stor, true, true}},
      {"APPE", {&V::Appe, true, true}},   {"LIST", {&V::List, true, false}},  {"NLST", {&V::Nlst, true, false}},
      {"MLSD", {&V::Mlsd, true, false}},  {"MLST", {&V::Mlst, true, false}},  {"SIZE", {&V::Size, true, true}},
      {"MDTM", {&V::Mdtm, true, true}},   {"MFMT", {&V::Mfmt, true, true}},   {"DELE", {&V::Dele, true, true}},
      {"RMD", {&V::Rmd, true, true}},     {"XRMD", {&V::Rmd, true, true}},    {"MKD", {&V::Mkd, true, true}},
      {"XMKD", {&V::Mkd, true, true}},    {"RNFR", {&V::Rnfr, true, true}},   {"RNTO", {&V::Rnto, true, true}},
      {"ABOR", {&V::Abor, false, false}}, {"STAT", {&V::Stat, false, false}}, {"ALLO", {&V::Allo, true, false}},
      {"SITE", {&V::Site, true, false}},
  };
  // The table is a function-local static, built once on first use. Its string_view keys point at
  // literals, so they stay valid for the whole program.
  auto it = kTable.find(verb);
  return it == kTable.end() ? nullptr : &it->second;
}

void ControlSession::Dispatch(const std::string& line) {
  // The line is split at the first blank only. "RETR my file.txt" gives the verb "RETR" and the
  // argument "my file.txt". A line with no blank gets an empty argument, and so does "RETR " with
  // its trailing blank, which then fails the needs_arg check.
  size_t sp = line.find(' ');
  std::string verb = line.substr(0, sp);
  std::string arg = sp == std::string::npos ? "" : line.substr(sp + 1);
  std::transform(verb.begin(), verb.end(), verb.begin(), [](unsigned char c) { return std::toupper(c); });
  // Every verb in the table has three or four letters, so anything longer, or anything containing
  // a non-letter, is answered 500 without a lookup.
  if (verb.empty() || verb.size() > 4 ||
      !std::all_of(verb.begin(), verb.end(), [](unsigned char c) { return std::isalpha(c); })) {
    Reply(500, "Unknown command.");
    return;
  }
  // While a transfer runs, every other command first waits in FinishTransfer for the transfer to
  // end. If that wait ends the session, the command is dropped. ABOR, STAT and NOOP skip the wait
  // so they can act while data is still moving.
  if (data_.Running() && !Immediate(verb)) {
    FinishTransfer();
    if (quit_) return;
  }
  // The argument of PASS is masked in the log; every other argument is logged as sent.
  log_.Log(log::events::kCommand, {log::Str("verb", verb), log::Str("arg", verb == "PASS" ? "****" : arg)});
  // A NUL byte anywhere in the line is refused here, so no handler ever gets a path that contains
  // one.
  if (line.find('\0') != std::string::npos) {
    Reply(501, "Syntax error in parameters or arguments.");
    return;
  }
  const Verbs::Command* cmd = Verbs::Find(verb);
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
  // A pending RNFR lasts only until the next command that passes every gate above. For example,
  // RNFR a; PWD; RNTO b answers 503. A line answered 500 or 501 earlier returns before this step
  // and leaves the pending rename in place.
  if (rename_from_ && verb != "RNTO") rename_from_.reset();
  cmd->fn(*this, arg);
}

// --- Login and security -----------------------------------------------------

void ControlSession::Verbs::User(ControlSession& s, const std::string& arg) {
  // When TLS is mandatory, a login attempt over a plain control connection ends the session with
  // 421 instead of just being refused.
  if (s.srv_->settings().tls == TLSRequirement::kMandatory && !s.ctrl_->tls()) {
    s.Reply(421, "TLS is required");
    s.quit_ = true;
    return;
  }
  s.user_ = arg;
  s.user_sent_ = true;
  // Commands that need a login are refused from here on until a PASS succeeds.
  s.logged_in_ = false;  // a new login replaces the old one once it succeeds
  s.Reply(331, "Please specify the password.");
}

void ControlSession::Verbs::Pass(ControlSession& s, const std::string& arg) {
  if (s.srv_->settings().tls == TLSRequirement::kMandatory && !s.ctrl_->tls()) {
    s.Reply(421, "TLS is required");
    s.quit_ = true;
    return;
  }
  // user_sent_ is cleared before the driver is asked. A failed PASS, or a second PASS in a row,
  // therefore needs a fresh USER.
  if (!s.user_sent_) {
    s.Reply(503, "Login with USER first.");
    return;
  }
  s.user_sent_ = false;
  // The driver checks the credentials and, on success, hands back the filesystem the session works
  // on from then on.
  auto fs = s.srv_->driver().AuthUser(s, s.user_, arg);
  // A bad password ends the whole session rather than allowing another try on the same connection.
  if (!fs.ok()) {
    s.Reply(530, "Authentication error: " + fs.error().message());
    s.quit_ = true;
    return;
  }
  s.fs_ = *fs;
  s.logged_in_ = true;
  // Every successful login starts at the root, including a later login as a different user.
  s.cwd_ = "/";
  // on_first_login_ fires once per session, not again on later logins.
  if (!s.ever_logged_in_) {
    s.ever_logged_in_ = true;
    if (s.on_first_login_) s.on_first_login_();
  }
  s.Reply(230, "Login successful.");
}

void ControlSession::Verbs::Quit(ControlSession& s, const std::string&) {
  s.Reply(221, "Goodbye.");
  s.quit_ = true;
}

void ControlSession::Verbs::Auth(ControlSession& s, const std::string& arg) {
  // The four mechanism names all lead to the same TLS handshake on the control connection. The
  // checks run in this order: unsupported name (504), already encrypted (503), already logged in
  // (503), no TLS configuration (431).
  std::string mech = Upper(arg);
  if (mech != "TLS" && mech != "SSL" && mech != "TLS-C" && mech != "TLS-P") {
    s.Reply(504, "AUTH type not supported.");
    return;
  }
  if (s.ctrl_->tls()) {
    s.Reply(503, "Already using TLS.");
    return;
  }
  if (s.logged_in_) {
    s.Reply(503, "AUTH is only allowed before login.");
    return;
  }
  auto cfg = s.srv_->driver().GetTLSConfig();
  if (!cfg.ok()) {
    s.Reply(431, cfg.error().message());
    return;
  }
  // The 234 reply goes out in clear; the client starts its handshake only after reading it.
  s.Reply(234, "Proceed with negotiation.");
  // SECURITY: commands sent in clear after AUTH, before the handshake,
  // must not be run as if they had come over TLS.
  s.reader_.Clear();
  s.tls_ = *cfg;
  Error err = s.ControlHandshake();
  // A failed handshake always ends the session. If the login time has already run out,
  // EndForLoginTime is called as well.
  if (!err.ok()) {
    s.log_.Debug("tls handshake failed", {log::Str("err", err.message())});
    if (s.LoginExpired()) s.EndForLoginTime(false);
    s.quit_ = true;
    return;
  }
  // A USER sent in clear before AUTH does not count; it has to be sent again over TLS.
  s.user_sent_ = false;
}

// The argument is ignored. On a TLS control connection the reply is always PBSZ=0.
void ControlSession::Verbs::Pbsz(ControlSession& s, const std::string&) {
  if (!s.ctrl_->tls()) {
    s.Reply(503, "PBSZ needs a secure connection.");
    return;
  }
  s.Reply(200, "PBSZ=0");
}

// prot_private_ is what TransferAllowed checks before each transfer. Clear data (C) is accepted
// only when the server's TLS setting is kNone. Levels S and E are known but unsupported (536);
// anything else is unknown (504).
void ControlSession::Verbs::Prot(ControlSession& s, const std::string& arg) {
  if (!s.ctrl_->tls()) {
    s.Reply(503, "PROT needs a secure connection.");
    return;
  }
  std::string level = Upper(arg);
  if (level == "P") {
    s.prot_private_ = true;
    s.Reply(200, "PROT now Private.");
  } else if (level == "C") {
    if (s.srv_->settings().tls != TLSRequirement::kNone) {
      s.Reply(534, "Data connections must be encrypted.");
      return;
    }
    s.prot_private_ = false;
    s.Reply(200, "PROT now Clear.");
  } else if (level == "S" || level == "E") {
    s.Reply(536, "PROT level not supported.");
  } else {
    s.Reply(504, "Unknown PROT level.");
  }
}

// --- Information ------------------------------------------------------------

void ControlSession::Verbs::Feat(ControlSession& s, const std::string&) {
  // The features are listed in a fixed order. The AUTH lines appear only when TLS is mandatory,
  // and PBSZ and PROT appear whenever TLS is optional or mandatory.
  std::vector<std::string> f;
  TLSRequirement tls = s.srv_->settings().tls;
  if (tls == TLSRequirement::kMandatory) {
    f.push_back("AUTH TLS");
    f.push_back("AUTH SSL");
  }
  f.insert(f.end(), {"EPRT", "EPSV", "MDTM", "MFMT", "MLST type*;size*;modify*;perm*;unix.mode*;", "PASV"});
  if (tls != TLSRequirement::kNone) {
    f.push_back("PBSZ");
    f.push_back("PROT");
  }
  f.insert(f.end(), {"REST STREAM", "SIZE", "TVFS", "UTF8"});
  s.ReplyLines(211, "Features:", f, "End");
}

// UTF8 is accepted in three spellings and changes no state. Any MLST request gets the same fixed
// fact list back, whatever facts it asked for.
void ControlSession::Verbs::Opts(ControlSession& s, const std::string& arg) {
  std::string up = Upper(arg);
  if (up == "UTF8 ON" || up == "UTF8" || up == "UTF-8 ON") {
    s.Reply(200, "Always in UTF8 mode.");
  } else if (up.rfind("MLST", 0) == 0) {
    s.Reply(200, "MLST OPTS type;size;modify;perm;unix.mode;");
  } else {
    s.Reply(501, "Option not understood.");
  }
}

void ControlSession::Verbs::Syst(ControlSession& s, const std::string&) { s.Reply(215, "UNIX Type: L8"); }

void ControlSession::Verbs::Noop(ControlSession& s, const std::string&) { s.Reply(200, "NOOP ok."); }

void ControlSession::Verbs::Help(ControlSession& s, const std::string&) {
  s.ReplyLines(214, "The following commands are recognized.",
               {"ABOR ALLO APPE AUTH CDUP CWD  DELE EPRT EPSV FEAT HELP LIST MDTM MFMT",
                "MKD  MLSD MLST MODE NLST NOOP OPTS PASS PASV PBSZ PORT PROT PWD  QUIT",
                "REST RETR RMD  RNFR RNTO SITE SIZE STAT STOR STRU SYST TYPE USER XCUP", "XCWD XMKD XPWD XRMD"},
               "Help OK.");
}

// With no argument, STAT reports the session itself. This works before login and during a
// transfer, since STAT needs no login in the table and is one of the immediate verbs.
void ControlSession::Verbs::Stat(ControlSession& s, const std::string& arg) {
  if (arg.empty()) {
    std::vector<std::string> lines;
    lines.push_back("Connected to " + s.remote_.ip.String());
    lines.push_back(s.logged_in_ ? "Logged in as " + s.user_ : "Not logged in");
    lines.push_back(std::string("TYPE: ") + (s.binary_ ? "BINARY" : "ASCII"));
    lines.push_back(std::string("Control connection: ") + (s.ctrl_->tls() ? "TLS" : "plain"));
    lines.push_back(std::string("Data connections: ") + (s.prot_private_ ? "TLS" : "plain"));
    if (s.data_.Running()) {
      // The byte count is whatever the running transfer has moved at the moment STAT is read.
      lines.push_back("Transferring " + s.data_.Path() + ": " + std::to_string(s.data_.Bytes()) + " bytes so far");
    } else {
      lines.push_back("No data connection");
    }
    const std::string& banner = s.srv_->settings().banner;
    // When a banner is configured, it replaces the closing line of the status reply.
    s.ReplyLines(211, "FTP server status:", lines, banner.empty() ? "End of status" : banner);
    return;
  }
  // With an argument, STAT lists a path and so needs a login, which the table does not enforce for
  // this verb.
  if (!s.logged_in_) {
    s.Reply(530, "Please login with USER and PASS.");
    return;
  }
  // The listing goes over the control connection with code 213, in the same long format as LIST. A
  // folder is sent in batches through ReplyListing, and a file as its single line.
  auto src = OpenListing(s, arg, ListFormat::kLong);
  if (!src.ok()) {
    s.Reply(550, FileErrorText(src.error(), "Could not list."));
    return;
  }
  if (src->dir) {
    s.ReplyListing(213, "Status follows:", *src->dir, "End of status.");
    return;
  }
  s.ReplyLines(213, "Status follows:", src->lines, "End of status.");
}

// --- Folders and names --------------------------------------------------------

void ControlSession::Verbs::Pwd(ControlSession& s, const std::string&) {
  // The quoting comes from QuotePath, so a path containing quotes still reads back as one path in
  // the 257 reply.
  s.Reply(257, QuotePath(s.cwd_) + " is the current directory");
}

// Path joins the argument onto cwd_ through JoinPath. The directory changes only when the target
// exists and is a folder; a missing target and a file both get the same 550.
void ControlSession::Verbs::Cwd(ControlSession& s, const std::string& arg) {
  std::string p = Path(s, arg);
  auto st = s.fs_->Stat(p);
  if (!st.ok() || !st->is_dir) {
    s.Reply(550, "Failed to change directory.");
    return;
  }
  s.cwd_ = p;
  s.Reply(250, "Directory successfully changed.");
}

// CDUP is CWD ".." and so gets the same checks and replies.
void ControlSession::Verbs::Cdup(ControlSession& s, const std::string&) { Cwd(s, ".."); }

void ControlSession::Verbs::Mkd(ControlSession& s, const std::string& arg) {
  std::string p = Path(s, arg);
  Error err = s.fs_->Mkdir(p);
  if (!err.ok()) {
    s.Reply(550, FileErrorText(err, "Create directory operation failed."));
    return;
  }
  // The reply names the full joined path, not the argument as the client sent it.
  s.Reply(257, QuotePath(p) + " created");
}

void ControlSession::Verbs::Rmd(ControlSession& s, const std::string& arg) {
  Error err = s.fs_->Rmdir(Path(s, arg));
  if (!err.ok()) {
    s.Reply(550, FileErrorText(err, "Remove directory operation failed."));
    return;
  }
  s.Reply(250, "Remove directory operation successful.");
}

void ControlSession::Verbs::Dele(ControlSession& s, const std::string& arg) {
  std::string p = Path(s, arg);
  // A folder is refused before Remove is called, so DELE never removes a directory. If Stat itself
  // fails, the code falls through and Remove's error chooses the reply text.
  auto st = s.fs_->Stat(p);
  if (st.ok() && st->is_dir) {
    s.Reply(550, "Delete operation failed.");
    return;
  }
  Error err = s.fs_->Remove(p);
  if (!err.ok()) {
    s.Reply(550, FileErrorText(err, "Delete operation failed."));
    return;
  }
  s.Reply(250, "Delete operation successful.");
}

void ControlSession::Verbs::Rnfr(ControlSession& s, const std::string& arg) {
  std::string p = Path(s, arg);
  // The source must exist when RNFR is sent. Its full path is kept in rename_from_ for RNTO to
  // use.
  auto st = s.fs_->Stat(p);
  if (!st.ok()) {
    s.Reply(550, FileErrorText(st.error(), "RNFR command failed."));
    return;
  }
  s.rename_from_ = p;
  s.Reply(350, "Ready for RNTO.");
}

void ControlSession::Verbs::Rnto(ControlSession& s, const std::string& arg) {
  if (!s.rename_from_) {
    s.Reply(503, "RNFR required first.");
    return;
  }
  // The source is cleared before the rename runs, so a failed RNTO needs a new RNFR.
  std::string from = *s.rename_from_;
  s.rename_from_.reset();
  Error err = s.fs_->Rename(from, Path(s, arg));
  if (!err.ok()) {
    s.Reply(550, FileErrorText(err, "Rename failed."));
    return;
  }
  s.Reply(250, "Rename successful.");
}

void ControlSession::Verbs::Size(ControlSession& s, const std::string& arg) {
  auto st = s.fs_->Stat(Path(s, arg));
  // Folders are refused. The size is Stat's size in bytes, whatever TYPE is set.
  if (!st.ok() || st->is_dir) {
    s.Reply(550, "Could not get file size.");
    return;
  }
  s.Reply(213, std::to_string(st->size));
}

void ControlSession::Verbs::Mdtm(ControlSession& s, const std::string& arg) {
  auto st = s.fs_->Stat(Path(s, arg));
  if (!st.ok()) {
    s.Reply(550, "Could not get file modification time.");
    return;
  }
  s.Reply(213, FtpTime(st->mtime));
}

void ControlSession::Verbs::Mfmt(ControlSession& s, const std::string& arg) {
  // The argument is "<time> <name>" split at the first blank, so the name may itself contain
  // blanks.
  size_t sp = arg.find(' ');
  auto t = sp == std::string::npos ? std::nullopt : ParseFtpTime(std::string_view(arg).substr(0, sp));
  // The reply is 501 when there is no blank, when the time does not parse, or when nothing follows
  // the blank (as in "<time> ").
  if (!t || sp + 1 >= arg.size()) {
    s.Reply(501, "Syntax error in parameters or arguments.");
    return;
  }
  std::string name = arg.substr(sp + 1);
  std::string p = Path(s, name);
  Error err = s.fs_->SetTimes(p, *t);
  if (!err.ok()) {
    s.Reply(550, FileErrorText(err, "Could not set file modification time."));
    return;
  }
  // The reply echoes the name as the client sent it, not the joined path.
  s.Reply(213, "Modify=" + FtpTime(*t) + "; " + name);
}

void ControlSession::Verbs::Site(ControlSession& s, const std::string&) { s.Reply(502, "SITE commands are disabled."); }

// ALLO always answers 202 and changes nothing.
void ControlSession::Verbs::Allo(ControlSession& s, const std::string&) { s.Reply(202, "ALLO command ignored."); }

// --- Transfer parameters -------------------------------------------------------

void ControlSession::Verbs::Type(ControlSession& s, const std::string& arg) {
  std::string t = Upper(arg);
  // Binary is chosen by I, "L 8" or "L8", and ASCII by A or "A N". Comparison happens after Upper,
  // so lower case works too.
  if (t == "I" || t == "L 8" || t == "L8") {
    s.binary_ = true;
    s.Reply(200, "Switching to Binary mode.");
  } else if (t == "A" || t == "A N") {
    s.binary_ = false;
    s.Reply(200, "Switching to ASCII mode.");
  } else {
    s.Reply(504, "Unrecognised TYPE command.");
  }
}

// Only stream mode S is accepted.
void ControlSession::Verbs::Mode(ControlSession& s, const std::string& arg) {
  if (Upper(arg) == "S") {
    s.Reply(200, "Mode set to S.");
  } else {
    s.Reply(504, "Bad MODE command.");
  }
}

// Only file structure F is accepted.
void ControlSession::Verbs::Stru(ControlSession& s, const std::string& arg) {
  if (Upper(arg) == "F") {
    s.Reply(200, "Structure set to F.");
  } else {
    s.Reply(504, "Bad STRU command.");
  }
}

void ControlSession::Verbs::Rest(ControlSession& s, const std::string& arg) {
  int64_t v = -1;
  // from_chars must use up the whole argument, with no sign, no blanks and no trailing text. "100"
  // gives 100; "10x" stops at the x and answers 501. A value too large for int64 comes back as
  // result_out_of_range, which also answers 501.
  auto [p, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), v);
  if (ec != std::errc() || p != arg.data() + arg.size() || v < 0) {
    s.Reply(501, "Bad REST argument.");
    return;
  }
  // rest_ is read and zeroed by the next RETR, STOR or APPE, and zeroed by any listing.
  s.rest_ = v;
  s.Reply(350, "Restart position accepted (" + std::to_string(v) + ").");
}

void ControlSession::Verbs::PassiveFailed(ControlSession& s, const Error& err) {
  // Lack of descriptors comes in floods and is reported where connections
  // are shed; anything else is worth a warning.
  const int e = err.sys_errno();
  if (e == EMFILE || e == ENFILE) {
    s.log_.Debug("passive listener failed", {log::Str("err", err.message())});
  } else {
    s.log_.Warn("passive listener failed", {log::Str("err", err.message())});
  }
  // Both branches answer the client the same way; only the log level differs.
  s.Reply(425, "Could not open a passive connection.");
}

void ControlSession::Verbs::Pasv(ControlSession& s, const std::string&) {
  // Any earlier listener or PORT target is dropped first. A refused PASV therefore leaves no data
  // connection set up.
  s.data_.Clear();
  if (s.epsv_all_) {
    s.Reply(503, "Only EPSV is allowed after EPSV ALL.");
    return;
  }
  const Settings& st = s.srv_->settings();
  IPAddr announce = s.local_.ip;
  // When public_host is set, it replaces the local address in the 227 reply. Both the local
  // address and the announced one must be IPv4, since the PASV reply carries only an IPv4 address.
  if (!st.public_host.empty()) announce = *IPAddr::Parse(st.public_host);  // checked by Init
  if (!s.local_.ip.is4 || !announce.is4) {
    s.Reply(425, "PASV needs IPv4; use EPSV.");
    return;
  }
  HostPort bound;
  // Listen fills in bound, and only its port goes into the reply.
  Error err = s.data_.Listen(&bound);
  if (!err.ok()) {
    PassiveFailed(s, err);
    return;
  }
  s.Reply(227, PasvReplyText(announce, bound.port));
}

void ControlSession::Verbs::Epsv(ControlSession& s, const std::string& arg) {
  std::string a = Upper(arg);
  // After EPSV ALL, PASV, PORT and EPRT answer 503 for the rest of the session.
  if (a == "ALL") {
    s.epsv_all_ = true;
    s.data_.Clear();
    s.Reply(200, "EPSV ALL ok.");
    return;
  }
  s.data_.Clear();
  // The protocol argument must match the family of the control connection: "1" for IPv4, "2" for
  // IPv6, or nothing. On an IPv4 connection, "EPSV 2" answers 522 "use (1)", and so does "EPSV 3".
  if ((a == "1" && !s.local_.ip.is4) || (a == "2" && s.local_.ip.is4) || (!a.empty() && a != "1" && a != "2")) {
    s.Reply(522,
            s.local_.ip.is4 ? "Network protocol not supported, use (1)" : "Network protocol not supported, use (2)");
    return;
  }
  HostPort bound;
  Error err = s.data_.Listen(&bound);
  if (!err.ok()) {
    PassiveFailed(s, err);
    return;
  }
  s.Reply(229, EpsvReplyText(bound.port));
}

void ControlSession::Verbs::Port(ControlSession& s, const std::string& arg) {
  // ParsePort yields nullopt for text it cannot parse, and SetActive answers 501 to that.
  SetActive(s, "PORT", "PASV", ParsePort(arg));
}

void ControlSession::Verbs::Eprt(ControlSession& s, const std::string& arg) {
  SetActive(s, "EPRT", "EPSV", ParseEprt(arg));
}

void ControlSession::Verbs::SetActive(ControlSession& s, std::string_view cmd, std::string_view passive,
                                      std::optional<HostPort> hp) {
  // Any earlier setup is dropped before the checks, so a refused PORT or EPRT also leaves none.
  s.data_.Clear();
  if (s.epsv_all_) {
    s.Reply(503, "Only EPSV is allowed after EPSV ALL.");
    return;
  }
  const std::string illegal = "Illegal " + std::string(cmd) + " command.";
  if (!hp) {
    s.Reply(501, illegal);
    return;
  }
  // SECURITY: data goes only to the client's own address (no FTP bounce).
  if (!(hp->ip == s.remote_.ip)) {
    s.log_.Warn(std::string(cmd) + " to a foreign address refused", {log::Str("target", hp->ip.String())});
    s.Reply(501, illegal);
    return;
  }
  s.data_.SetTarget(*hp);
  s.Reply(200, std::string(cmd) + " command successful. Consider using " + std::string(passive) + ".");
}

// --- Transfers ---------------------------------------------------------------

bool ControlSession::Verbs::TransferAllowed(ControlSession& s) {
  // Ready means a PASV/EPSV listener or a PORT/EPRT target is in place.
  if (!s.data_.Ready()) {
    s.Reply(425, "Use PORT or PASV first.");
    return false;
  }
  // Whenever TLS is configured as optional or mandatory, data must be PROT P. A refusal also drops
  // the data setup, so the client must send PASV or PORT again.
  if (s.srv_->settings().tls != TLSRequirement::kNone && !s.prot_private_) {
    s.data_.Clear();
    s.Reply(521, "Data connections must be encrypted.");
    return false;
  }
  return true;
}

void ControlSession::Verbs::Abor(ControlSession& s, const std::string&) {
  // With nothing running, ABOR still clears any listener or target left over from setup.
  if (!s.data_.Running()) {
    s.data_.Clear();
    s.Reply(225, "No transfer to ABOR.");
    return;
  }
  // ABOR sends two replies. The first forwards the transfer's own outcome when it ended with 226
  // and otherwise says 426; the second is always 226.
  auto out = s.data_.Abort();
  if (out && out->code == 226) {
    s.Reply(out->code, out->text);
  } else {
    s.Reply(426, "Connection closed; transfer aborted.");
  }
  s.Reply(226, "ABOR successful.");
}

void ControlSession::Verbs::Retr(ControlSession& s, const std::string& arg) {
  // The REST offset is taken and zeroed before any check. A refused RETR therefore still uses it
  // up.
  int64_t rest = std::exchange(s.rest_, 0);
  if (!TransferAllowed(s)) return;
  std::string p = Path(s, arg);
  auto f = s.fs_->Open(p, OpenMode{});
  if (!f.ok()) {
    s.data_.Clear();
    s.Reply(550, FileErrorText(f.error(), "Failed to open file."));
    return;
  }
  auto st = (*f)->Stat();
  // Stat and Seek run on the opened file, not on the path. A folder, a failed Stat, or a failed
  // seek to the REST offset closes the file and answers 550. The seek happens only when the offset
  // is above zero.
  if (!st.ok() || st->is_dir || (rest > 0 && !(*f)->Seek(rest).ok())) {
    (void)(*f)->Close();
    s.data_.Clear();
    s.Reply(550, "Failed to open file.");
    return;
  }
  Job job;
  job.kind = Job::Kind::kSend;
  job.file = std::move(*f);
  job.offset = rest;
  job.path = p;
  std::string mode = s.binary_ ? "BINARY" : "ASCII";
  // The size in the reply is the whole file, not the bytes left after the REST offset.
  s.StartTransfer(std::move(job), "Opening " + mode + " mode data connection for " + arg + " (" +
                                      std::to_string(st->size) + " bytes).");
}

void ControlSession::Verbs::Store(ControlSession& s, const std::string& arg, bool append) {
  int64_t rest = std::exchange(s.rest_, 0);
  if (!TransferAllowed(s)) return;
  std::string p = Path(s, arg);
  OpenMode mode;
  mode.write = true;
  mode.create = true;
  mode.append = append;
  // Only a plain STOR without REST truncates. For example, REST 100 then STOR opens the file
  // without truncating and seeks to byte 100. APPE writes at the end and ignores the REST offset.
  mode.truncate = !append && rest == 0;
  auto f = s.fs_->Open(p, mode);
  if (!f.ok()) {
    s.data_.Clear();
    s.Reply(553, FileErrorText(f.error(), "Could not create file."));
    return;
  }
  if (!append && rest > 0) {
    Error err = (*f)->Seek(rest);
    if (!err.ok()) {
      (*f)->TransferError(err);
      (void)(*f)->Close();
      s.data_.Clear();
      s.Reply(553, "Could not create file.");
      return;
    }
  }
  Job job;
  job.kind = Job::Kind::kReceive;
  job.file = std::move(*f);
  job.path = p;
  s.StartTransfer(std::move(job), "Ok to send data.");
}

void ControlSession::Verbs::Stor(ControlSession& s, const std::string& arg) { Store(s, arg, false); }
void ControlSession::Verbs::Appe(ControlSession& s, const std::string& arg) { Store(s, arg, true); }

// --- Listings ------------------------------------------------------------------

Result<ControlSession::Verbs::ListingSource> ControlSession::Verbs::OpenListing(const ControlSession& s,
                                                                                const std::string& raw,
                                                                                ListFormat format) {
  // "LIST -la dir": options are accepted and ignored; nothing is hidden.
  std::string arg = raw;
  // Leading words that start with '-' are dropped: "-la dir" becomes "dir", and "-l -a" becomes an
  // empty argument. MLSD is exempt, so a name beginning with '-' still reaches it.
  while (format != ListFormat::kFacts && !arg.empty() && arg[0] == '-') {
    size_t sp = arg.find(' ');
    arg = sp == std::string::npos ? "" : arg.substr(sp + 1);
  }
  std::string p = JoinPath(s.cwd_, arg);
  auto st = s.fs_->Stat(p);
  if (!st.ok()) return st.error();
  ListingSource src;
  if (!st->is_dir) {
    // MLSD on a file gives kNotDirectory, which Listing answers with 501.
    if (format == ListFormat::kFacts) return Error::New(ErrorKind::kNotDirectory, "not a directory");
    FileInfo fi = *st;
    // The single line is named as the client wrote the path, or by the base name of the path when
    // the argument is empty.
    fi.name = arg.empty() ? BaseName(p) : arg;
    src.lines.push_back(EntryLine(fi, format, {}, Now()));
    return src;
  }
  auto dir = s.fs_->OpenDir(p);
  if (!dir.ok()) return dir.error();
  src.dir = std::move(*dir);
  // NLST of "sub" gets the prefix "sub/", so its names come out as "sub/x". NLST with no argument
  // gets no prefix.
  if (format == ListFormat::kNames && !arg.empty()) src.prefix = arg.back() == '/' ? arg : arg + "/";
  return src;
}

void ControlSession::Verbs::Listing(ControlSession& s, const std::string& arg, ListFormat format) {
  // A REST sent before a listing is thrown away, even when the listing is refused.
  s.rest_ = 0;
  if (!TransferAllowed(s)) return;
  auto src = OpenListing(s, arg, format);
  if (!src.ok()) {
    s.data_.Clear();
    const Error& err = src.error();
    // The reply is 501 only for MLSD on a file; every other failure answers 550.
    s.Reply(err.Is(ErrorKind::kNotDirectory) ? 501 : 550, FileErrorText(err, "Could not list directory."));
    return;
  }
  Job job;
  job.path = JoinPath(s.cwd_, arg);
  if (src->dir) {
    job.kind = Job::Kind::kSendDir;
    job.dir = std::move(src->dir);
    job.format = format;
    job.prefix = std::move(src->prefix);
  } else {
    job.kind = Job::Kind::kSendText;
    // A file's single listing line is sent as text, with CRLF after each line.
    for (auto& l : src->lines) job.text += l + "\r\n";
  }
  s.StartTransfer(std::move(job), "Here comes the directory listing.");
}

void ControlSession::Verbs::List(ControlSession& s, const std::string& arg) { Listing(s, arg, ListFormat::kLong); }
void ControlSession::Verbs::Nlst(ControlSession& s, const std::string& arg) { Listing(s, arg, ListFormat::kNames); }
void ControlSession::Verbs::Mlsd(ControlSession& s, const std::string& arg) { Listing(s, arg, ListFormat::kFacts); }

// MLST answers on the control connection for either a file or a folder. The fact line is named
// with the full joined path.
void ControlSession::Verbs::Mlst(ControlSession& s, const std::string& arg) {
  std::string p = Path(s, arg);
  auto st = s.fs_->Stat(p);
  if (!st.ok()) {
    s.Reply(550, FileErrorText(st.error(), "Could not get file status."));
    return;
  }
  FileInfo fi = *st;
  fi.name = p;
  s.ReplyLines(250, "Listing " + p, {FactsLine(fi)}, "End");
}

}  // namespace tb::ftpd::engine
