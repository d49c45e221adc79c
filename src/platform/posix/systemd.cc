/*
 * Installs and controls one systemd unit per service by writing a unit file and running systemctl.
 * New checks the definition, then settles the unit folder, the systemctl program and the
 * executable path and keeps them; UnitText builds the file either as a plain user unit or by
 * filling the packaged template and dropping the lines left without a value. Install writes that
 * text, then runs daemon-reload and enable, and removes the file again if either fails. The other
 * operations first require the unit file to exist, then pass one verb through the private
 * systemctl helper, which adds --user for user services.
 */
#include "platform/posix/systemd.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/quote.h"
#include "platform/file.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "platform/posix/unit_template.h"

namespace tb::platform {

namespace {

// systemctl start waits for the unit to come up; systemd's own default stop
// timeout is 90 seconds.
constexpr std::chrono::milliseconds kSystemctlLimit{120'000};
// validServiceName's error text repeats this 200, so the two must change together.
constexpr size_t kMaxServiceName = 200;
// validAccountName's message also says 32; keep them in step.
constexpr size_t kMaxAccountName = 32;
// What is kept of systemctl's output.
constexpr size_t kMaxCaptured = 64 * 1024;

// ASCII-only test: unlike std::isalnum it ignores the locale and takes a plain char without a
// cast.
bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

std::string envOr(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  // An unset variable and one set to the empty string both give the fallback.
  return v != nullptr && *v != '\0' ? std::string(v) : fallback;
}

// Like the user's configuration folder, but a relative $XDG_CONFIG_HOME is
// passed over for $HOME's, as systemd itself does.
Result<std::string> userUnitDir() {
  std::string base = envOr("XDG_CONFIG_HOME", "");
  // Example: XDG_CONFIG_HOME=cfg is relative, so with HOME=/home/u the result is
  // /home/u/.config/systemd/user.
  if (base.empty() || base[0] != '/') {
    const std::string home = envOr("HOME", "");
    if (home.empty()) return Error::New(ErrorKind::kNotFound, "neither $XDG_CONFIG_HOME nor $HOME is defined");
    base = home + "/.config";
  }
  return base + "/systemd/user";
}

// Any byte below 0x20 and DEL count, so newline and tab are refused: a newline inside an ExecStart
// word would begin a new unit-file line.
bool hasControl(const std::string& s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// The last line of systemctl's output, which holds its complaint.
std::string lastLine(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  // Example: "a\nFailed to start x.\n\n" is trimmed to end at the period and yields "Failed to
  // start x."; output without any newline is returned whole.
  const size_t nl = s.rfind('\n');
  return nl == std::string::npos ? s : s.substr(nl + 1);
}

}  // namespace

// Checks run in order and the first problem found is returned as its message; an empty result
// means acceptable, so callers test with empty().
std::string validServiceName(const std::string& name) {
  if (name.empty()) return "the service name is empty";
  if (name.size() > kMaxServiceName) return "the service name is longer than 200 characters";
  if (name[0] == '.' || name[0] == '-') return "the service name must not begin with \".\" or \"-\"";
  for (char c : name) {
    // Anything else, including '/' and spaces, is refused, so the name cannot leave the unit
    // folder when it is joined into unit_path_.
    if (!isAlnum(c) && c != '_' && c != '-' && c != '.' && c != ':' && c != '@') {
      return "the service name may hold only letters, digits and _ - . : @";
    }
  }
  return "";
}

std::string validAccountName(const std::string& name) {
  // One check covers both empty and too long: 32 characters pass, 33 are refused.
  if (name.empty() || name.size() > kMaxAccountName) return "the account name must have 1 to 32 characters";
  if (name[0] == '-') return "the account name must not begin with \"-\"";
  for (char c : name) {
    if (!isAlnum(c) && c != '_' && c != '-' && c != '.') return "the account name may hold only letters, digits and _ - .";
  }
  return "";
}

std::string quoteExecWord(const std::string& word) {
  // Example: a%b"c becomes "a%%b\"c" and $HOME becomes "$$HOME"; the backslash goes before the
  // character, doubling repeats it.
  std::string out = "\"";
  for (char c : word) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '%' || c == '$') out += c;
    out += c;
  }
  return out + "\"";
}

// Name, account and arguments are all checked before anything reads the environment or the file
// system.
Result<std::unique_ptr<SystemdService>> SystemdService::New(ServiceDefinition def) {
  if (std::string bad = validServiceName(def.Name); !bad.empty()) {
    return Error::New(ErrorKind::kInvalidArgument, bad + ": " + Quote(def.Name));
  }
  if (!def.Account.empty()) {
    // An account only ends up in a system unit's User= line, so pairing it with a user service is
    // refused rather than ignored.
    if (def.UserService) return Error::New(ErrorKind::kInvalidArgument, "-as is for a system service; leave out -user");
    if (std::string bad = validAccountName(def.Account); !bad.empty()) {
      return Error::New(ErrorKind::kInvalidArgument, bad + ": " + Quote(def.Account));
    }
  }
  for (const auto& a : def.Arguments) {
    if (hasControl(a)) return Error::New(ErrorKind::kInvalidArgument, "a service argument holds a control character: " + Quote(a));
  }
  // Built with new because the constructor is private and std::make_unique could not reach it.
  std::unique_ptr<SystemdService> svc(new SystemdService());
  SystemdService& s = *svc;
  // Precedence: TARNBAY_SYSTEMD_DIR when set and non-empty, then the user folder for a user
  // service, otherwise /etc/systemd/system.
  s.unit_dir_ = envOr("TARNBAY_SYSTEMD_DIR", "");
  if (s.unit_dir_.empty()) {
    if (def.UserService) {
      auto dir = userUnitDir();
      if (!dir.ok()) return dir.error();
      s.unit_dir_ = *dir;
    } else {
      s.unit_dir_ = "/etc/systemd/system";
    }
  }
  // Example: the name tarn under /etc/systemd/system gives /etc/systemd/system/tarn.service; the
  // name check keeps '/' out of it.
  s.unit_path_ = s.unit_dir_ + "/" + def.Name + ".service";
  // A bare name works here because systemctl() sets search_path, so PATH is searched.
  s.systemctl_ = envOr("TARNBAY_SYSTEMCTL", "systemctl");
  auto exe = ExecutablePath();
  if (!exe.ok()) return exe.error();
  // The executable goes into ExecStart just like the arguments, so it gets the same
  // control-character check.
  if (hasControl(*exe)) return Error::New(ErrorKind::kInvalidArgument, "the program's path holds a control character");
  s.executable_ = *exe;
  // def is moved in last, after every early return that still needed it.
  s.def_ = std::move(def);
  return svc;
}

// The same result as SystemdService::New, converted to the Service interface.
Result<std::unique_ptr<Service>> OpenService(ServiceDefinition def) {
  auto s = SystemdService::New(std::move(def));
  if (!s.ok()) return s.error();
  return std::unique_ptr<Service>(std::move(*s));
}

// Both parameters are ignored; the call always fails with kUnsupported, since under systemd the
// program runs as an ordinary foreground process.
Error RunUnderServiceManager(const std::string&, ServiceProgram*) {
  return Error::New(ErrorKind::kUnsupported, "systemd runs the program in the foreground");
}


// Unlike quoteExecWord, $ is left alone. Example: optional /var/lib/x gives "-/var/lib/x", with
// the dash inside the quotes.
std::string quotePathWord(const std::string& path, bool optional) {
  std::string out = optional ? "\"-" : "\"";
  for (char c : path) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '%') out += c;
    out += c;
  }
  return out + "\"";
}

namespace {

bool under(const std::string& path, const std::string& dir) {
  // Matches whole path components only: /home and /home/u are under /home, /homework is not.
  return path.size() >= dir.size() && path.compare(0, dir.size(), dir) == 0 &&
         (path.size() == dir.size() || path[dir.size()] == '/');
}

void replaceAll(std::string* s, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement holding the placeholder is not
  // expanded again; from must not be empty.
  for (size_t at = s->find(from); at != std::string::npos; at = s->find(from, at + to.size())) {
    s->replace(at, from.size(), to);
  }
}

}  // namespace

std::string SystemdService::UnitText() const {
  // Every word, the executable included, is quoted, so a path with spaces stays one word.
  std::string exec = quoteExecWord(executable_);
  for (const auto& a : def_.Arguments) exec += " " + quoteExecWord(a);
  // User units skip the template; Account is always empty here because New refuses an account
  // together with a user service.
  if (def_.UserService) {
    // A user's own service manager cannot confine or grant capabilities:
    // the plain unit.
    std::string t;
    t += "# " + def_.DisplayName + ", written by tarnbayd service install.\n";
    t += "[Unit]\n";
    t += "Description=" + def_.Description + "\n";
    t += "After=network-online.target\n";
    t += "Wants=network-online.target\n\n";
    t += "[Service]\n";
    t += "Type=simple\n";
    t += "ExecStart=" + exec + "\n";
    t += "Restart=on-failure\n";
    t += "RestartSec=5\n";
    t += "\n[Install]\n";
    t += "WantedBy=default.target\n";
    return t;
  }
  // The system unit is the packaged one, filled in for this copy.
  std::string writable;
  // Space-separated and each marked optional, so a missing folder does not stop the unit; with no
  // writable paths it stays empty, and the filter below then drops ReadWritePaths=.
  for (const auto& p : def_.WritablePaths) writable += (writable.empty() ? "" : " ") + quotePathWord(p, true);
  // Home folders are hidden from the service unless something it needs
  // lives there; then they are read-only but for the folders it writes.
  // The same for a private /tmp: the service sees the real one when it
  // needs something there.
  std::string protect_home = "yes";
  std::string private_tmp = "yes";
  // The executable joins the writable paths for this scan, since a program kept under /home needs
  // its home folder visible.
  std::vector<std::string> needed = def_.WritablePaths;
  needed.push_back(executable_);
  for (const auto& p : needed) {
    // Both settings only loosen: once read-only or no, a later path cannot set them back. Example:
    // /var/lib/t plus executable /home/u/bin/tarnbayd gives read-only and yes.
    if (under(p, "/home") || under(p, "/root") || under(p, "/run/user")) protect_home = "read-only";
    if (under(p, "/tmp") || under(p, "/var/tmp")) private_tmp = "no";
  }
  // All placeholders are filled before the filter below, so the filter sees finished lines.
  std::string text = kUnitTemplate;
  replaceAll(&text, "@TB_UNIT_ORIGIN@", def_.DisplayName + ", written by tarnbayd service install.");
  replaceAll(&text, "@TB_DESCRIPTION@", def_.Description);
  replaceAll(&text, "@TB_EXEC_START@", exec);
  // An empty account leaves the line as exactly "User=", which the filter removes.
  replaceAll(&text, "@TB_USER@", def_.Account);
  replaceAll(&text, "@TB_PROTECT_HOME@", protect_home);
  replaceAll(&text, "@TB_PRIVATE_TMP@", private_tmp);
  replaceAll(&text, "@TB_WRITABLE@", writable);
  // Lines left without a value go: no account means root (with all of
  // root's powers, as before), no folders means no exceptions.
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    // A last line without a newline is still kept and gets one; text ending in a newline adds no
    // empty line.
    const std::string line = text.substr(pos, nl - pos);
    pos = nl + 1;
    const bool root = def_.Account.empty();
    // User= and ReadWritePaths= are dropped only when left without a value; every Group= line is
    // dropped whatever its value.
    if (line == "User=" || line == "ReadWritePaths=" || line.starts_with("Group=")) continue;
    // Without an account the unit runs as root, so the capability lines and their explaining
    // comment go.
    if (root && (line.starts_with("AmbientCapabilities=") || line.starts_with("CapabilityBoundingSet="))) continue;
    if (root && line.starts_with("# Ports below 1024")) continue;
    out += line + "\n";
  }
  return out;
}

Error SystemdService::notInstalled() const {
  return Error::New(ErrorKind::kNotInstalled, "the service " + Quote(def_.Name) + " is not installed");
}

// Runs systemctl with a fixed argument vector under kSystemctlLimit; check false accepts any exit
// status but still reports a launch failure or a timeout.
Error SystemdService::systemctl(const std::vector<std::string>& args, std::string* output, bool check) const {
  std::vector<std::string> argv = {systemctl_};
  if (def_.UserService) argv.push_back("--user");
  argv.insert(argv.end(), args.begin(), args.end());
  std::string what = "systemctl";
  // what names the command in errors, e.g. "systemctl --user start x.service"; it says systemctl
  // even when TARNBAY_SYSTEMCTL names another program.
  for (size_t i = 1; i < argv.size(); ++i) what += " " + argv[i];
  ProcessSpec spec;
  spec.program = argv[0];
  spec.search_path = true;
  spec.args.assign(argv.begin() + 1, argv.end());
  spec.limit = kSystemctlLimit;
  // At most 64 KiB of the shared standard output and error is kept.
  BoundedOutput out(kMaxCaptured);
  const ProcessEnd end = RunProcess(spec, &out);
  switch (end.how) {
    case ProcessEnd::How::kNotStarted:
      return end.error.Wrap(what);
    case ProcessEnd::How::kTimedOut:
    // spec.stop stays null here, but both kill cases are reported as kTimeout.
    case ProcessEnd::How::kStopped:
      return Error::New(ErrorKind::kTimeout, what + ": no answer within the time limit");
    default:
      break;
  }
  // Filled even when the status is a failure, so a caller with check false can still read it.
  if (output != nullptr) *output = out.text();
  const bool exited = end.how == ProcessEnd::How::kExited;
  // kSignaled reaches this line too: exited is false, so with check set it becomes an error.
  if (!check || (exited && end.exit_code == 0)) return Error();
  std::string why = lastLine(out.text());
  // Example: a silent exit with status 5 gives "systemctl enable x.service: exit status 5".
  if (why.empty()) why = exited ? "exit status " + std::to_string(end.exit_code) : "ended by a signal";
  return Error::New(what + ": " + why);
}

Error SystemdService::Install() {
  struct stat st;
  // lstat rather than stat, so a dangling symlink at the unit path also counts as installed and is
  // not overwritten.
  if (lstat(unit_path_.c_str(), &st) == 0) {
    return Error::New(ErrorKind::kExists, "the service " + Quote(def_.Name) + " is already installed (" + unit_path_ + ")");
  }
  // Only the computed user folder is created; an overridden folder or /etc/systemd/system must
  // already exist.
  if (def_.UserService && std::getenv("TARNBAY_SYSTEMD_DIR") == nullptr) {
    if (Error e = MakeDirs(unit_dir_, 0755); !e.ok()) return e;
  }
  // Written beside its final name and renamed, so systemd never reads half
  // a unit.
  if (Error e = WriteFileAtomic(unit_path_, UnitText(), 0644); !e.ok()) return e;
  // daemon-reload must come before enable so systemd knows the new file.
  Error e = systemctl({"daemon-reload"});
  if (e.ok()) e = systemctl({"enable", def_.Name + ".service"});
  if (!e.ok()) {
    // Roll back: remove the file and reload again so systemd forgets it; this reload's own failure
    // is ignored so the first error is returned.
    unlink(unit_path_.c_str());
    (void)systemctl({"daemon-reload"}, nullptr, false);
  }
  return e;
}

Error SystemdService::Uninstall() {
  // A missing file gives kNotInstalled before systemctl is ever run.
  if (access(unit_path_.c_str(), F_OK) != 0) return notInstalled();
  // Disable runs first, while the file still exists; if it fails, the file stays in place.
  if (Error e = systemctl({"disable", def_.Name + ".service"}); !e.ok()) return e;
  if (unlink(unit_path_.c_str()) != 0) return Error::FromErrno(errno, "removing " + unit_path_);
  return systemctl({"daemon-reload"});
}

Error SystemdService::Start() {
  // Start, Stop and Restart share one shape: existence check, then one verb with check on.
  if (access(unit_path_.c_str(), F_OK) != 0) return notInstalled();
  return systemctl({"start", def_.Name + ".service"});
}

Error SystemdService::Stop() {
  if (access(unit_path_.c_str(), F_OK) != 0) return notInstalled();
  return systemctl({"stop", def_.Name + ".service"});
}

Error SystemdService::Restart() {
  if (access(unit_path_.c_str(), F_OK) != 0) return notInstalled();
  return systemctl({"restart", def_.Name + ".service"});
}

Result<ServiceState> SystemdService::Status() {
  if (access(unit_path_.c_str(), F_OK) != 0) return notInstalled();
  std::string out;
  // is-active answers with a non-zero status for anything but active.
  if (Error e = systemctl({"is-active", def_.Name + ".service"}, &out, false); !e.ok()) return e;
  // Example: output "failed\n" gives failed and kStopped; activating or empty output gives
  // kUnknown.
  const std::string state = lastLine(out);
  if (state == "active") return ServiceState::kRunning;
  if (state == "inactive" || state == "failed") return ServiceState::kStopped;
  return ServiceState::kUnknown;
}

}  // namespace tb::platform
