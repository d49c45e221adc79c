// The service command: installs the program as a service of the system's
// service manager and controls it.
#include <iostream>

#include "base/flags.h"
#include "base/quote.h"
#include "cmd/commands.h"
#include "config/paths.h"
#include "platform/file.h"
#include "platform/folders.h"
#include "platform/service.h"

namespace tb::cmd {

namespace {

// The build folder the running program lies in (a folder above it holds
// CMakeCache.txt), or empty when it is installed.
std::string buildTreeOf() {
  // Checks the executable's own folder and the three above it, four in all, and stops early at "/"
  // or an empty path. For /opt/x/build/bin/tarnbayd that is /opt/x/build/bin, /opt/x/build, /opt/x
  // and /opt. When the executable's path is unknown, the result is empty and install gives no
  // warning.
  auto exe = platform::ExecutablePath();
  if (!exe.ok()) return "";
  std::string dir = config::internal::ParentDir(*exe);
  for (int up = 0; up < 4 && dir.size() > 1; ++up) {
    if (platform::StatPath(dir + "/CMakeCache.txt").ok()) return dir;
    dir = config::internal::ParentDir(dir);
  }
  return "";
}

// Printed for help and for no arguments, and appended to the error for an unknown subcommand.
constexpr char kServiceUsage[] =
    "Usage:\n"
    "  tarnbayd service install   [-config file] [-name name] [-user] [-as account]\n"
    "  tarnbayd service uninstall [-name name] [-user]\n"
    "  tarnbayd service start     [-name name] [-user]\n"
    "  tarnbayd service stop      [-name name] [-user]\n"
    "  tarnbayd service restart   [-name name] [-user]\n"
    "  tarnbayd service status    [-name name] [-user]\n"
    "\n"
    "Without -user the service belongs to the system and starts when the machine\n"
    "boots; installing and controlling it needs administrator rights.\n"
    "With -user (macOS and Linux) it belongs to your account and starts when you\n"
    "sign in.\n";

constexpr char kDefaultName[] = "tarnbay";


}  // namespace

std::string serviceUsage() { return kServiceUsage; }

// Only the naming fields are filled; serviceCmd adds UserService and, for install, the arguments,
// account and writable paths.
platform::ServiceDefinition serviceConfig(const std::string& name) {
  platform::ServiceDefinition d;
  d.Name = name;
  d.DisplayName = name + " file server";
  d.Description = "FTP, FTPS and SFTP file server.";
  return d;
}

// Successful errors and errors of a user service pass through unchanged; only a failing
// system-service operation gains the hint line.
Error rightsHint(const Error& err, bool user) {
  if (err.ok() || user) return err;
  return err.Rewrite(err.message() + "\n(a system service needs an administrator command prompt)");
}

// Flags that name the same service again: a service "ftp2" of the user gives " -name ftp2 -user",
// while the default name without -user gives "".
std::string sameFlags(const std::string& name, bool user) {
  std::string out;
  if (name != kDefaultName) out += " -name " + name;
  if (user) out += " -user";
  return out;
}

Error serviceCmd(const Args& args) {
  if (args.empty() || args[0] == "help" || args[0] == "-h" || args[0] == "--help") {
    std::cout << kServiceUsage;
    return Error();
  }
  const std::string& sub = args[0];
  FlagSet fs("service " + sub);
  const std::string* config = fs.String("config", "tarnbay.json", "configuration file the service runs with (install)");
  const std::string* name = fs.String("name", kDefaultName, "service name; give each installed copy its own");
  const bool* user = fs.Bool("user", false, "a service of your own account instead of the system (macOS and Linux)");
  const std::string* as =
      fs.String("as", "", "account a system service runs as, instead of root (install; macOS and Linux)");
  // Every subcommand accepts every flag, but only install reads -config and -as.
  fs.ParseOrExit(Args(args.begin() + 1, args.end()));

  // This is refused before the configuration is read or the service is opened.
  if (!platform::kServiceAccounts && (*user || !as->empty())) {
    return Error::New(ErrorKind::kUnsupported,
                      "-user and -as are not available on Windows; choose the service account in the Services console");
  }

  platform::ServiceDefinition def = serviceConfig(*name);
  def.UserService = *user;
  if (sub == "install") {
    // The unit runs from another folder: it must name the file by its
    // clean absolute path, never fall back to the relative one.
    auto path = config::internal::AbsPath(*config);
    if (!path.ok()) return path.error();
    // Load also validates, so a broken configuration stops install before any service exists.
    auto cfg = config::Load(*path);
    if (!cfg.ok()) return cfg.error();
    def.Arguments = {"run", "-config", *path};
    def.Account = *as;
    // What the service writes: the configuration (saved from the page),
    // the data folder (certificates, keys, logs) and the shared folder.
    def.WritablePaths.push_back(config::internal::ParentDir(*path));
    // A data folder that cannot be resolved, or a root whose absolute path fails, is left out
    // without an error.
    if (auto data = config::DataPath(*cfg); data.ok()) def.WritablePaths.push_back(*data);
    if (!cfg->Root.empty()) {
      if (auto root = config::internal::AbsPath(cfg->Root); root.ok()) def.WritablePaths.push_back(*root);
    }
  }
  // Every subcommand opens the service, status and unknown ones included, so an error here comes
  // before the unknown-command message.
  auto opened = platform::OpenService(def);
  if (!opened.ok()) return opened.error();
  platform::Service* svc = opened->get();

  const std::string q = Quote(*name);
  if (sub == "install") {
    // The warning does not stop the install.
    if (auto tree = buildTreeOf(); !tree.empty()) {
      // A warning beside the command's own messages, on standard error.
      std::cerr << "warning: the service will run the program from the build folder " << tree
                << ";\ninstall it first (cmake --install, or the Debian package) so that the service does not "
                   "depend on a build folder\n";
    }
    if (Error e = svc->Install(); !e.ok()) return rightsHint(e, *user);
    std::cout << "Installed the service " << q << ". It starts "
              << (*user ? "when you sign in" : "when the machine boots")
              << "; to start it now: tarnbayd service start" << sameFlags(*name, *user) << "\n";
  } else if (sub == "uninstall") {
    (void)svc->Stop();
    if (Error e = svc->Uninstall(); !e.ok()) return rightsHint(e, *user);
    std::cout << "Removed the service " << q << ". The configuration and the shared files were left alone.\n";
  } else if (sub == "start") {
    if (Error e = svc->Start(); !e.ok()) return rightsHint(e, *user);
    std::cout << "Started the service " << q << ".\n";
  } else if (sub == "stop") {
    if (Error e = svc->Stop(); !e.ok()) return rightsHint(e, *user);
    std::cout << "Stopped the service " << q << ".\n";
  } else if (sub == "restart") {
    if (Error e = svc->Restart(); !e.ok()) return rightsHint(e, *user);
    std::cout << "Restarted the service " << q << ".\n";
  } else if (sub == "status") {
    auto st = svc->Status();
    if (!st.ok()) {
      // A missing service is an answer here, not a failure: status then returns ok.
      if (st.error().Is(ErrorKind::kNotInstalled)) {
        std::cout << "The service " << q << " is not installed.\n";
        return Error();
      }
      return rightsHint(st.error(), *user);
    }
    switch (*st) {
      case platform::ServiceState::kRunning:
        std::cout << "The service " << q << " is running.\n";
        break;
      case platform::ServiceState::kStopped:
        std::cout << "The service " << q << " is installed but not running.\n";
        break;
      // Any state other than running or stopped is reported as unknown.
      default:
        std::cout << "The state of the service " << q << " is unknown.\n";
    }
  } else {
    return Error::New(ErrorKind::kInvalidArgument, "unknown service command " + Quote(sub) + "\n\n" + kServiceUsage);
  }
  return Error();
}

}  // namespace tb::cmd
