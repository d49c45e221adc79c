// The service manager on Linux: systemd, one unit file per service name and
// the systemctl program.
//
// A system service is /etc/systemd/system/<name>.service, controlled with
// "systemctl"; a user service (-user) is <config>/systemd/user/<name>.service
// ($XDG_CONFIG_HOME, else $HOME/.config), controlled with "systemctl
// --user". Two environment variables exist for tests and unusual systems:
// TARNBAY_SYSTEMD_DIR replaces the unit folder and TARNBAY_SYSTEMCTL the
// systemctl program.
//
// A system unit is the packaged unit (dist/tarnbayd.service.in) filled in:
// the program's own executable and arguments, the account (none: root, and
// then without the capability lines), and the folders the service writes;
// everything else of the system stays read-only to it. A user unit is
// plain: a user's service manager cannot confine it.
//
// The unit runs the program's own executable in the foreground; systemd
// stops it with SIGTERM, which the run command answers with its stopping
// sequence and a clean exit status.
//
// Not thread-safe: the service command uses one handle at a time.
#ifndef TB_PLATFORM_POSIX_SYSTEMD_H_
#define TB_PLATFORM_POSIX_SYSTEMD_H_

#include <string>
#include <vector>

#include "base/error.h"
#include "platform/service.h"

namespace tb::platform {


// A handle on one service. Errors of systemctl carry its own output;
// operations on a unit that does not exist fail with kNotInstalled.
class SystemdService final : public Service {
 public:
  // Checks the name and account (they end up in a file name and a unit
  // file) and works out the unit folder and the executable.
  static Result<std::unique_ptr<SystemdService>> New(ServiceDefinition def);

  // Writes the unit file (refused when it exists), reloads systemd and
  // enables the unit; on a failure the file is removed again.
  Error Install() override;
  // Disables the unit, removes its file and reloads systemd.
  Error Uninstall() override;
  Error Start() override;
  Error Stop() override;
  Error Restart() override;
  // From "systemctl is-active": active is running; inactive and failed
  // are stopped; anything else is unknown.
  Result<ServiceState> Status() override;

  // The unit file's path and its text (for tests).
  const std::string& UnitPath() const { return unit_path_; }
  std::string UnitText() const;

 private:
  SystemdService() = default;
  Error notInstalled() const;
  Error systemctl(const std::vector<std::string>& args, std::string* output = nullptr, bool check = true) const;

  ServiceDefinition def_;
  std::string unit_dir_;
  std::string unit_path_;
  std::string systemctl_;
  std::string executable_;
};

// A unit name systemd accepts and that stays a plain file name: letters,
// digits, "_", "-", ".", ":" and "@", at most 200, not beginning with "."
// or "-". Empty when acceptable, else the problem.
std::string validServiceName(const std::string& name);
// A user account name: letters, digits, "_", "-" and ".", at most 32, not
// beginning with "-". Empty when acceptable, else the problem.
std::string validAccountName(const std::string& name);
// One ExecStart word: in double quotes, with \ and " escaped, % doubled
// (systemd's specifiers) and $ doubled (its variables).
std::string quoteExecWord(const std::string& word);
// One path of ReadWritePaths=: in double quotes, with \ and " escaped and %
// doubled; optional paths ("-" first) are passed over when absent.
std::string quotePathWord(const std::string& path, bool optional);

}  // namespace tb::platform

#endif  // TB_PLATFORM_POSIX_SYSTEMD_H_
