// The system's service manager: installs the program as a service that
// starts with the machine (or with the user's session) and controls it.
// systemd on Linux, the Service Control Manager on Windows.
//
// Not thread-safe: the service command uses one handle at a time.
#ifndef TB_PLATFORM_SERVICE_H_
#define TB_PLATFORM_SERVICE_H_

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace tb::platform {

// Whether the service manager has services of a user account and a choice
// of account for a system service.
#ifdef _WIN32
constexpr bool kServiceAccounts = false;
#else
constexpr bool kServiceAccounts = true;
#endif

// What a service is: the definition handed to the service manager.
struct ServiceDefinition {
  std::string Name;         // the service's name
  std::string DisplayName;  // name + " file server"
  std::string Description;
  bool UserService = false;            // a service of the user's account
  std::vector<std::string> Arguments;  // program arguments (install)
  std::string Account;                 // account of a system service; empty: the manager's default
  // Folders the service writes (its configuration's, its data folder, the
  // shared folder): where the manager confines a service, these stay
  // writable. Absent ones are passed over.
  std::vector<std::string> WritablePaths;
};

enum class ServiceState { kRunning, kStopped, kUnknown };

// A handle on one service. Operations on a service that is not installed
// fail with kNotInstalled; the manager's own complaints are in the errors.
class Service {
 public:
  virtual ~Service() = default;
  // Registers the service (refused when it exists) so that it starts with
  // the machine or the session; on a failure nothing is left behind.
  virtual Error Install() = 0;
  // Unregisters the service.
  virtual Error Uninstall() = 0;
  virtual Error Start() = 0;
  virtual Error Stop() = 0;
  virtual Error Restart() = 0;
  virtual Result<ServiceState> Status() = 0;
};

// Checks the definition (its names end up in files and commands) and finds
// the program's own executable, which the service runs.
Result<std::unique_ptr<Service>> OpenService(ServiceDefinition def);

// The last argument of an installed service's command line on Windows: it
// tells the program that the service manager started it (asking the
// manager instead takes seconds to fail in a console).
inline constexpr char kServiceArgument[] = "-service-manager";

// What the service manager starts and stops.
class ServiceProgram {
 public:
  virtual ~ServiceProgram() = default;
  virtual Error Start() = 0;
  virtual Error Stop() = 0;
};

// Runs program as the service `name` under the Windows service manager:
// Start when the manager starts the service, Stop when it stops it or the
// machine shuts down; an error of either is reported to the manager and
// returned. Returns once the service has stopped. kUnsupported on systems
// whose manager runs the program in the foreground (systemd).
Error RunUnderServiceManager(const std::string& name, ServiceProgram* program);

}  // namespace tb::platform

#endif  // TB_PLATFORM_SERVICE_H_
