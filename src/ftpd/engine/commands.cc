// The command table and the handlers of the FTP verbs.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <map>

#include "ftpd/engine/client.h"
#include "ftpd/engine/listing.h"
#include "ftpd/engine/paths.h"
#include "ftpd/engine/server.h"

namespace tb::ftpd::engine {
namespace {

std::string Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

// The reply text for a failed file operation: the kinds a client can act on
// get their own words, anything else the fallback.
std::string FileErrorText(const Error& err, std::string_view fallback) {
  if (err.Is(ErrorKind::kPermission)) return "Permission denied.";
  if (err.Is(ErrorKind::kNotFound)) return "No such file or directory.";
  return std::string(fallback);
}

}  // namespace

const Client::Command* FindCommand(std::string_view verb) {
  using C = Client;
  // verb -> {handler, needs login, needs an argument}
  static const std::map<std::string_view, C::Command> kTable = {
      {"USER", {&C::CmdUser, false, true}},  {"PASS", {&C::CmdPass, false, false}},
      {"QUIT", {&C::CmdQuit, false, false}}, {"AUTH", {&C::CmdAuth, false, true}},
      {"PBSZ", {&C::CmdPbsz, false, true}},  {"PROT", {&C::CmdProt, false, true}},
      {"FEAT", {&C::CmdFeat, false, false}}, {"OPTS", {&C::CmdOpts, false, true}},
      {"SYST", {&C::CmdSyst, false, false}}, {"NOOP", {&C::CmdNoop, false, false}},
      {"HELP", {&C::CmdHelp, false, false}}, {"PWD", {&C::CmdPwd, true, false}},
      {"XPWD", {&C::CmdPwd, true, false}},   {"CWD", {&C::CmdCwd, true, true}},
      {"XCWD", {&C::CmdCwd, true, true}},    {"CDUP", {&C::CmdCdup, true, false}},
      {"XCUP", {&C::CmdCdup, true, false}},  {"TYPE", {&C::CmdType, true, true}},
      {"MODE", {&C::CmdMode, true, true}},   {"STRU", {&C::CmdStru, true, true}},
      {"PASV", {&C::CmdPasv, true, false}},  {"EPSV", {&C::CmdEpsv, true, false}},
      {"PORT", {&C::CmdPort, true, true}},   {"EPRT", {&C::CmdEprt, true, true}},
      {"REST", {&C::CmdRest, true, true}},   {"RETR", {&C::CmdRetr, true, true}},
      {"STOR", {&C::CmdStor, true, true}},   {"APPE", {&C::CmdAppe, true, true}},
      {"LIST", {&C::CmdList, true, false}},  {"NLST", {&C::CmdNlst, true, false}},
      {"MLSD", {&C::CmdMlsd, true, false}},  {"MLST", {&C::CmdMlst, true, false}},
      {"SIZE", {&C::CmdSize, true, true}},   {"MDTM", {&C::CmdMdtm, true, true}},
      {"MFMT", {&C::CmdMfmt, true, true}},   {"DELE", {&C::CmdDele, true, true}},
      {"RMD", {&C::CmdRmd, true, true}},     {"XRMD", {&C::CmdRmd, true, true}},
      {"MKD", {&C::CmdMkd, true, true}},     {"XMKD", {&C::CmdMkd, true, true}},
      {"RNFR", {&C::CmdRnfr, true, true}},   {"RNTO", {&C::CmdRnto, true, true}},
      {"ABOR", {&C::CmdAbor, false, false}}, {"STAT", {&C::CmdStat, false, false}},
      {"ALLO", {&C::CmdAllo, true, false}},  {"SITE", {&C::CmdSite, true, false}},
  };
  auto it = kTable.find(verb);
  return it == kTable.end() ? nullptr : &it->second;
}

// --- Login and security -----------------------------------------------------

void Client::CmdUser(const std::string& arg) {
  if (srv_->settings().tls == TLSRequirement::kMandatory && !ctrl_->tls()) {
    Reply(421, "TLS is required");
    quit_ = true;
    return;
  }
  user_ = arg;
  user_sent_ = true;
  logged_in_ = false;  // a new login replaces the old one once it succeeds
  Reply(331, "Please specify the password.");
}

void Client::CmdPass(const std::string& arg) {
  if (srv_->settings().tls == TLSRequirement::kMandatory && !ctrl_->tls()) {
    Reply(421, "TLS is required");
    quit_ = true;
    return;
  }
  if (!user_sent_) {
    Reply(503, "Login with USER first.");
    return;
  }
  user_sent_ = false;
  auto fs = srv_->driver().AuthUser(*this, user_, arg);
  if (!fs.ok()) {
    Reply(530, "Authentication error: " + fs.error().message());
    quit_ = true;
    return;
  }
  fs_ = *fs;
  logged_in_ = true;
  cwd_ = "/";
  if (!ever_logged_in_) {
    ever_logged_in_ = true;
    if (on_first_login_) on_first_login_();
  }
  Reply(230, "Login successful.");
}

void Client::CmdQuit(const std::string&) {
  Reply(221, "Goodbye.");
  quit_ = true;
}

void Client::CmdAuth(const std::string& arg) {
  std::string mech = Upper(arg);
  if (mech != "TLS" && mech != "SSL" && mech != "TLS-C" && mech != "TLS-P") {
    Reply(504, "AUTH type not supported.");
    return;
  }
  if (ctrl_->tls()) {
    Reply(503, "Already using TLS.");
    return;
  }
  if (logged_in_) {
    Reply(503, "AUTH is only allowed before login.");
    return;
  }
  auto cfg = srv_->driver().GetTLSConfig();
  if (!cfg.ok()) {
    Reply(431, cfg.error().message());
    return;
  }
  Reply(234, "Proceed with negotiation.");
  // SECURITY: commands sent in clear after AUTH, before the handshake,
  // must not be run as if they had come over TLS.
  reader_.Clear();
  tls_ = *cfg;
  Error err = ControlHandshake();
  if (!err.ok()) {
    log_.Debug("tls handshake failed", {log::Str("err", err.message())});
    if (LoginExpired()) EndForLoginTime(false);
    quit_ = true;
    return;
  }
  user_sent_ = false;
}

void Client::CmdPbsz(const std::string&) {
  if (!ctrl_->tls()) {
    Reply(503, "PBSZ needs a secure connection.");
    return;
  }
  pbsz_ = true;
  Reply(200, "PBSZ=0");
}

void Client::CmdProt(const std::string& arg) {
  if (!ctrl_->tls()) {
    Reply(503, "PROT needs a secure connection.");
    return;
  }
  std::string level = Upper(arg);
  if (level == "P") {
    prot_private_ = true;
    Reply(200, "PROT now Private.");
  } else if (level == "C") {
    if (srv_->settings().tls != TLSRequirement::kNone) {
      Reply(534, "Data connections must be encrypted.");
      return;
    }
    prot_private_ = false;
    Reply(200, "PROT now Clear.");
  } else if (level == "S" || level == "E") {
    Reply(536, "PROT level not supported.");
  } else {
    Reply(504, "Unknown PROT level.");
  }
}

// --- Information ------------------------------------------------------------

void Client::CmdFeat(const std::string&) {
  std::vector<std::string> f;
  TLSRequirement tls = srv_->settings().tls;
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
  ReplyLines(211, "Features:", f, "End");
}

void Client::CmdOpts(const std::string& arg) {
  std::string up = Upper(arg);
  if (up == "UTF8 ON" || up == "UTF8" || up == "UTF-8 ON") {
    Reply(200, "Always in UTF8 mode.");
  } else if (up.rfind("MLST", 0) == 0) {
    Reply(200, "MLST OPTS type;size;modify;perm;unix.mode;");
  } else {
    Reply(501, "Option not understood.");
  }
}

void Client::CmdSyst(const std::string&) { Reply(215, "UNIX Type: L8"); }

void Client::CmdNoop(const std::string&) { Reply(200, "NOOP ok."); }

void Client::CmdHelp(const std::string&) {
  ReplyLines(214, "The following commands are recognized.",
             {"ABOR ALLO APPE AUTH CDUP CWD  DELE EPRT EPSV FEAT HELP LIST MDTM MFMT",
              "MKD  MLSD MLST MODE NLST NOOP OPTS PASS PASV PBSZ PORT PROT PWD  QUIT",
              "REST RETR RMD  RNFR RNTO SITE SIZE STAT STOR STRU SYST TYPE USER XCUP",
              "XCWD XMKD XPWD XRMD"},
             "Help OK.");
}

void Client::CmdStat(const std::string& arg) {
  if (arg.empty()) {
    std::vector<std::string> lines;
    lines.push_back("Connected to " + remote_.ip.String());
    lines.push_back(logged_in_ ? "Logged in as " + user_ : "Not logged in");
    lines.push_back(std::string("TYPE: ") + (binary_ ? "BINARY" : "ASCII"));
    lines.push_back(std::string("Control connection: ") + (ctrl_->tls() ? "TLS" : "plain"));
    lines.push_back(std::string("Data connections: ") + (prot_private_ ? "TLS" : "plain"));
    if (xfer_running_) {
      lines.push_back("Transferring " + xfer_path_ + ": " + std::to_string(xfer_bytes_.load()) + " bytes so far");
    } else {
      lines.push_back("No data connection");
    }
    const std::string& banner = srv_->settings().banner;
    ReplyLines(211, "FTP server status:", lines, banner.empty() ? "End of status" : banner);
    return;
  }
  if (!logged_in_) {
    Reply(530, "Please login with USER and PASS.");
    return;
  }
  auto src = OpenListing(arg, ListFormat::kLong);
  if (!src.ok()) {
    Reply(550, FileErrorText(src.error(), "Could not list."));
    return;
  }
  if (src->dir) {
    ReplyListing(213, "Status follows:", *src->dir, "End of status.");
    return;
  }
  ReplyLines(213, "Status follows:", src->lines, "End of status.");
}

// --- Folders and names --------------------------------------------------------

void Client::CmdPwd(const std::string&) { Reply(257, QuotePath(cwd_) + " is the current directory"); }

void Client::CmdCwd(const std::string& arg) {
  std::string p = Path(arg);
  auto st = fs_->Stat(p);
  if (!st.ok() || !st->is_dir) {
    Reply(550, "Failed to change directory.");
    return;
  }
  cwd_ = p;
  Reply(250, "Directory successfully changed.");
}

void Client::CmdCdup(const std::string&) { CmdCwd(".."); }

void Client::CmdMkd(const std::string& arg) {
  std::string p = Path(arg);
  Error err = fs_->Mkdir(p);
  if (!err.ok()) {
    Reply(550, FileErrorText(err, "Create directory operation failed."));
    return;
  }
  Reply(257, QuotePath(p) + " created");
}

void Client::CmdRmd(const std::string& arg) {
  Error err = fs_->Rmdir(Path(arg));
  if (!err.ok()) {
    Reply(550, FileErrorText(err, "Remove directory operation failed."));
    return;
  }
  Reply(250, "Remove directory operation successful.");
}

void Client::CmdDele(const std::string& arg) {
  std::string p = Path(arg);
  auto st = fs_->Stat(p);
  if (st.ok() && st->is_dir) {
    Reply(550, "Delete operation failed.");
    return;
  }
  Error err = fs_->Remove(p);
  if (!err.ok()) {
    Reply(550, FileErrorText(err, "Delete operation failed."));
    return;
  }
  Reply(250, "Delete operation successful.");
}

void Client::CmdRnfr(const std::string& arg) {
  std::string p = Path(arg);
  auto st = fs_->Stat(p);
  if (!st.ok()) {
    Reply(550, FileErrorText(st.error(), "RNFR command failed."));
    return;
  }
  rename_from_ = p;
  Reply(350, "Ready for RNTO.");
}

void Client::CmdRnto(const std::string& arg) {
  if (!rename_from_) {
    Reply(503, "RNFR required first.");
    return;
  }
  std::string from = *rename_from_;
  rename_from_.reset();
  Error err = fs_->Rename(from, Path(arg));
  if (!err.ok()) {
    Reply(550, FileErrorText(err, "Rename failed."));
    return;
  }
  Reply(250, "Rename successful.");
}

void Client::CmdSize(const std::string& arg) {
  auto st = fs_->Stat(Path(arg));
  if (!st.ok() || st->is_dir) {
    Reply(550, "Could not get file size.");
    return;
  }
  Reply(213, std::to_string(st->size));
}

void Client::CmdMdtm(const std::string& arg) {
  auto st = fs_->Stat(Path(arg));
  if (!st.ok()) {
    Reply(550, "Could not get file modification time.");
    return;
  }
  Reply(213, FtpTime(st->mtime));
}

void Client::CmdMfmt(const std::string& arg) {
  size_t sp = arg.find(' ');
  auto t = sp == std::string::npos ? std::nullopt : ParseFtpTime(std::string_view(arg).substr(0, sp));
  if (!t || sp + 1 >= arg.size()) {
    Reply(501, "Syntax error in parameters or arguments.");
    return;
  }
  std::string name = arg.substr(sp + 1);
  std::string p = Path(name);
  Error err = fs_->SetTimes(p, *t);
  if (!err.ok()) {
    Reply(550, FileErrorText(err, "Could not set file modification time."));
    return;
  }
  Reply(213, "Modify=" + FtpTime(*t) + "; " + name);
}

void Client::CmdSite(const std::string&) { Reply(502, "SITE commands are disabled."); }

void Client::CmdAllo(const std::string&) { Reply(202, "ALLO command ignored."); }

// --- Transfer parameters -------------------------------------------------------

void Client::CmdType(const std::string& arg) {
  std::string t = Upper(arg);
  if (t == "I" || t == "L 8" || t == "L8") {
    binary_ = true;
    Reply(200, "Switching to Binary mode.");
  } else if (t == "A" || t == "A N") {
    binary_ = false;
    Reply(200, "Switching to ASCII mode.");
  } else {
    Reply(504, "Unrecognised TYPE command.");
  }
}

void Client::CmdMode(const std::string& arg) {
  if (Upper(arg) == "S") {
    Reply(200, "Mode set to S.");
  } else {
    Reply(504, "Bad MODE command.");
  }
}

void Client::CmdStru(const std::string& arg) {
  if (Upper(arg) == "F") {
    Reply(200, "Structure set to F.");
  } else {
    Reply(504, "Bad STRU command.");
  }
}

void Client::CmdRest(const std::string& arg) {
  int64_t v = -1;
  auto [p, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), v);
  if (ec != std::errc() || p != arg.data() + arg.size() || v < 0) {
    Reply(501, "Bad REST argument.");
    return;
  }
  rest_ = v;
  Reply(350, "Restart position accepted (" + std::to_string(v) + ").");
}

void Client::PassiveFailed(const Error& err) {
  // Lack of descriptors comes in floods and is reported where connections
  // are shed; anything else is worth a warning.
  const int e = err.sys_errno();
  if (e == EMFILE || e == ENFILE) {
    log_.Debug("passive listener failed", {log::Str("err", err.message())});
  } else {
    log_.Warn("passive listener failed", {log::Str("err", err.message())});
  }
  Reply(425, "Could not open a passive connection.");
}

void Client::CmdPasv(const std::string&) {
  ClearDataSetup();
  if (epsv_all_) {
    Reply(503, "Only EPSV is allowed after EPSV ALL.");
    return;
  }
  const Settings& st = srv_->settings();
  IPAddr announce = local_.ip;
  if (!st.public_host.empty()) announce = *IPAddr::Parse(st.public_host);  // checked by Init
  if (!local_.ip.is4 || !announce.is4) {
    Reply(425, "PASV needs IPv4; use EPSV.");
    return;
  }
  HostPort bound;
  Error err = ListenPassive(&bound);
  if (!err.ok()) {
    PassiveFailed(err);
    return;
  }
  Reply(227, PasvReplyText(announce, bound.port));
}

void Client::CmdEpsv(const std::string& arg) {
  std::string a = Upper(arg);
  if (a == "ALL") {
    epsv_all_ = true;
    ClearDataSetup();
    Reply(200, "EPSV ALL ok.");
    return;
  }
  ClearDataSetup();
  if ((a == "1" && !local_.ip.is4) || (a == "2" && local_.ip.is4) || (!a.empty() && a != "1" && a != "2")) {
    Reply(522, local_.ip.is4 ? "Network protocol not supported, use (1)" : "Network protocol not supported, use (2)");
    return;
  }
  HostPort bound;
  Error err = ListenPassive(&bound);
  if (!err.ok()) {
    PassiveFailed(err);
    return;
  }
  Reply(229, EpsvReplyText(bound.port));
}

void Client::CmdPort(const std::string& arg) { SetActive("PORT", "PASV", ParsePort(arg)); }

void Client::CmdEprt(const std::string& arg) { SetActive("EPRT", "EPSV", ParseEprt(arg)); }

void Client::SetActive(std::string_view cmd, std::string_view passive, std::optional<HostPort> hp) {
  ClearDataSetup();
  if (epsv_all_) {
    Reply(503, "Only EPSV is allowed after EPSV ALL.");
    return;
  }
  const std::string illegal = "Illegal " + std::string(cmd) + " command.";
  if (!hp) {
    Reply(501, illegal);
    return;
  }
  // SECURITY: data goes only to the client's own address (no FTP bounce).
  if (!(hp->ip == remote_.ip)) {
    log_.Warn(std::string(cmd) + " to a foreign address refused", {log::Str("target", hp->ip.String())});
    Reply(501, illegal);
    return;
  }
  active_ = *hp;
  Reply(200, std::string(cmd) + " command successful. Consider using " + std::string(passive) + ".");
}

// --- Transfers ---------------------------------------------------------------

void Client::CmdAbor(const std::string&) {
  if (!xfer_running_) {
    ClearDataSetup();
    Reply(225, "No transfer to ABOR.");
    return;
  }
  auto out = AbortTransfer();
  if (out && out->code == 226) {
    Reply(out->code, out->text);
  } else {
    Reply(426, "Connection closed; transfer aborted.");
  }
  Reply(226, "ABOR successful.");
}

void Client::CmdRetr(const std::string& arg) {
  int64_t rest = std::exchange(rest_, 0);
  if (!TransferAllowed()) return;
  std::string p = Path(arg);
  auto f = fs_->Open(p, OpenMode{});
  if (!f.ok()) {
    ClearDataSetup();
    Reply(550, FileErrorText(f.error(), "Failed to open file."));
    return;
  }
  auto st = (*f)->Stat();
  if (!st.ok() || st->is_dir || (rest > 0 && !(*f)->Seek(rest).ok())) {
    (void)(*f)->Close();
    ClearDataSetup();
    Reply(550, "Failed to open file.");
    return;
  }
  Job job;
  job.kind = Job::Kind::kSend;
  job.file = std::move(*f);
  job.offset = rest;
  job.path = p;
  std::string mode = binary_ ? "BINARY" : "ASCII";
  StartTransfer(std::move(job), "Opening " + mode + " mode data connection for " + arg + " (" +
                                    std::to_string(st->size) + " bytes).");
}

void Client::Store(const std::string& arg, bool append) {
  int64_t rest = std::exchange(rest_, 0);
  if (!TransferAllowed()) return;
  std::string p = Path(arg);
  OpenMode mode;
  mode.write = true;
  mode.create = true;
  mode.append = append;
  mode.truncate = !append && rest == 0;
  auto f = fs_->Open(p, mode);
  if (!f.ok()) {
    ClearDataSetup();
    Reply(553, FileErrorText(f.error(), "Could not create file."));
    return;
  }
  if (!append && rest > 0) {
    Error err = (*f)->Seek(rest);
    if (!err.ok()) {
      (*f)->TransferError(err);
      (void)(*f)->Close();
      ClearDataSetup();
      Reply(553, "Could not create file.");
      return;
    }
  }
  Job job;
  job.kind = Job::Kind::kReceive;
  job.file = std::move(*f);
  job.path = p;
  StartTransfer(std::move(job), "Ok to send data.");
}

void Client::CmdStor(const std::string& arg) { Store(arg, false); }
void Client::CmdAppe(const std::string& arg) { Store(arg, true); }

// --- Listings ------------------------------------------------------------------

Result<Client::ListingSource> Client::OpenListing(const std::string& raw, ListFormat format) const {
  // "LIST -la dir": options are accepted and ignored; nothing is hidden.
  std::string arg = raw;
  while (format != ListFormat::kFacts && !arg.empty() && arg[0] == '-') {
    size_t sp = arg.find(' ');
    arg = sp == std::string::npos ? "" : arg.substr(sp + 1);
  }
  std::string p = JoinPath(cwd_, arg);
  auto st = fs_->Stat(p);
  if (!st.ok()) return st.error();
  ListingSource src;
  if (!st->is_dir) {
    if (format == ListFormat::kFacts) return Error::New(ErrorKind::kNotDirectory, "not a directory");
    FileInfo fi = *st;
    fi.name = arg.empty() ? BaseName(p) : arg;
    src.lines.push_back(EntryLine(fi, format, {}, Now()));
    return src;
  }
  auto dir = fs_->OpenDir(p);
  if (!dir.ok()) return dir.error();
  src.dir = std::move(*dir);
  if (format == ListFormat::kNames && !arg.empty()) src.prefix = arg.back() == '/' ? arg : arg + "/";
  return src;
}

void Client::Listing(const std::string& arg, ListFormat format) {
  rest_ = 0;
  if (!TransferAllowed()) return;
  auto src = OpenListing(arg, format);
  if (!src.ok()) {
    ClearDataSetup();
    const Error& err = src.error();
    Reply(err.Is(ErrorKind::kNotDirectory) ? 501 : 550, FileErrorText(err, "Could not list directory."));
    return;
  }
  Job job;
  job.path = JoinPath(cwd_, arg);
  if (src->dir) {
    job.kind = Job::Kind::kSendDir;
    job.dir = std::move(src->dir);
    job.format = format;
    job.prefix = std::move(src->prefix);
  } else {
    job.kind = Job::Kind::kSendText;
    for (auto& l : src->lines) job.text += l + "\r\n";
  }
  StartTransfer(std::move(job), "Here comes the directory listing.");
}

void Client::CmdList(const std::string& arg) { Listing(arg, ListFormat::kLong); }
void Client::CmdNlst(const std::string& arg) { Listing(arg, ListFormat::kNames); }
void Client::CmdMlsd(const std::string& arg) { Listing(arg, ListFormat::kFacts); }

void Client::CmdMlst(const std::string& arg) {
  std::string p = Path(arg);
  auto st = fs_->Stat(p);
  if (!st.ok()) {
    Reply(550, FileErrorText(st.error(), "Could not get file status."));
    return;
  }
  FileInfo fi = *st;
  fi.name = p;
  ReplyLines(250, "Listing " + p, {FactsLine(fi)}, "End");
}

}  // namespace tb::ftpd::engine
