// The Windows service manager (Service Control Manager): the service is a
// program of its own process, started when the machine boots, whose command
// line is the program's executable, the definition's arguments and
// kServiceArgument. TARNBAY_SERVICE_PROGRAM replaces the executable (for
// tests).
#include "platform/service.h"

#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/quote.h"
#include "platform/folders.h"
#include "platform/win32/win.h"

// windows.h names OpenServiceW so; ours is the layer's OpenService.
#undef OpenService

namespace tb::platform {
namespace {

using std::chrono::milliseconds;

// How long Start and Stop wait for the service to reach its new state.
constexpr milliseconds kStateLimit{60'000};
// How often waitFor asks for the state; with the 60-second limit that is about 600 queries at
// most.
constexpr milliseconds kStatePoll{100};
// validName checks this against name.size(), the UTF-8 byte count of the name before it is
// widened.
constexpr size_t kMaxServiceName = 256;

// A service manager handle, closed on destruction.
class ScHandle {
 public:
  // Owns at most one handle; copying is deleted so that each handle is closed exactly once.
  explicit ScHandle(SC_HANDLE h = nullptr) : h_(h) {}
  ~ScHandle() {
    if (h_ != nullptr) ::CloseServiceHandle(h_);
  }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  SC_HANDLE get() const { return h_; }
  // Closes any handle held before taking the new one; open relies on this to fill the caller's
  // empty handles.
  void reset(SC_HANDLE h) {
    if (h_ != nullptr) ::CloseServiceHandle(h_);
    h_ = h;
  }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  SC_HANDLE h_;
};

// True for any byte below 0x20 or equal to 0x7f; bytes of 0x80 and above (UTF-8 sequences) pass,
// so "a\tb" is refused but "café" is not.
bool hasControl(const std::string& s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// Returns the empty string for an acceptable name and otherwise a message, to which OpenService
// appends the quoted name.
std::string validName(const std::string& name) {
  if (name.empty()) return "the service name is empty";
  if (name.size() > kMaxServiceName) return "the service name is longer than 256 characters";
  if (name.find_first_of("/\\") != std::string::npos || hasControl(name)) {
    return "the service name must not hold / or \\ or control characters";
  }
  return "";
}

// Keeps no manager handle between calls: each operation opens its own through open and closes it
// on return.
class WindowsService final : public Service {
 public:
  WindowsService(ServiceDefinition def, std::wstring name, std::wstring commandLine)
      : def_(std::move(def)), name_(std::move(name)), command_line_(std::move(commandLine)) {}

  // Both texts are widened before CreateServiceW, so a text that is not UTF-8 leaves nothing
  // installed.
  Error Install() override {
    ScHandle scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE));
    if (!scm) return win32::LastError("opening the service manager");
    auto display = win32::Wide(def_.DisplayName);
    auto description = win32::Wide(def_.Description);
    if (!display.ok() || !description.ok()) return Error::New(ErrorKind::kInvalidArgument, "the service's texts are not UTF-8");
    ScHandle svc(::CreateServiceW(scm.get(), name_.c_str(), display->c_str(), SERVICE_ALL_ACCESS,
                                  SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                  command_line_.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
    if (!svc) {
      const DWORD err = ::GetLastError();
      // Both codes for an existing name become kExists, so callers can tell a second install from
      // other failures.
      if (err == ERROR_SERVICE_EXISTS || err == ERROR_DUPLICATE_SERVICE_NAME) {
        return Error::New(ErrorKind::kExists, "the service " + Quote(def_.Name) + " is already installed");
      }
      return win32::FromCode(err, "installing the service " + Quote(def_.Name));
    }
    SERVICE_DESCRIPTIONW desc{description->data()};
    // If the description cannot be set, the service just created is deleted again, so a failed
    // Install leaves no service behind.
    if (!::ChangeServiceConfig2W(svc.get(), SERVICE_CONFIG_DESCRIPTION, &desc)) {
      Error e = win32::LastError("installing the service " + Quote(def_.Name));
      ::DeleteService(svc.get());
      return e;
    }
    return Error();
  }

  Error Uninstall() override {
    ScHandle scm, svc;
    if (Error e = open(DELETE, &scm, &svc); !e.ok()) return e;
    if (!::DeleteService(svc.get())) return win32::LastError("removing the service " + Quote(def_.Name));
    return Error();
  }

  Error Start() override {
    ScHandle scm, svc;
    if (Error e = open(SERVICE_START | SERVICE_QUERY_STATUS, &scm, &svc); !e.ok()) return e;
    // A service that is already running counts as started; waitFor still confirms the running
    // state.
    if (!::StartServiceW(svc.get(), 0, nullptr) && ::GetLastError() != ERROR_SERVICE_ALREADY_RUNNING) {
      return win32::LastError("starting the service " + Quote(def_.Name));
    }
    return waitFor(svc.get(), SERVICE_RUNNING, "starting");
  }

  Error Stop() override {
    ScHandle scm, svc;
    if (Error e = open(SERVICE_STOP | SERVICE_QUERY_STATUS, &scm, &svc); !e.ok()) return e;
    SERVICE_STATUS st{};
    // Stopping a service that is not active is not an error; waitFor then finds SERVICE_STOPPED on
    // its first query.
    if (!::ControlService(svc.get(), SERVICE_CONTROL_STOP, &st) && ::GetLastError() != ERROR_SERVICE_NOT_ACTIVE) {
      return win32::LastError("stopping the service " + Quote(def_.Name));
    }
    return waitFor(svc.get(), SERVICE_STOPPED, "stopping");
  }

  Error Restart() override {
    // Start runs only after Stop has seen the service stopped; a Stop timeout leaves the service
    // as it was.
    if (Error e = Stop(); !e.ok()) return e;
    return Start();
  }

  Result<ServiceState> Status() override {
    ScHandle scm, svc;
    if (Error e = open(SERVICE_QUERY_STATUS, &scm, &svc); !e.ok()) return e;
    auto state = query(svc.get());
    if (!state.ok()) return state.error();
    // Pending and paused states all map to kUnknown.
    switch (*state) {
      case SERVICE_RUNNING:
        return ServiceState::kRunning;
      case SERVICE_STOPPED:
        return ServiceState::kStopped;
      default:
        return ServiceState::kUnknown;
    }
  }

 private:
  // Connects to the manager with no create right and asks the service only for the access the
  // caller passes; a missing service becomes kNotInstalled.
  Error open(DWORD access, ScHandle* scm, ScHandle* svc) const {
    scm->reset(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!*scm) return win32::LastError("opening the service manager");
    svc->reset(::OpenServiceW(scm->get(), name_.c_str(), access));
    if (!*svc) {
      const DWORD err = ::GetLastError();
      if (err == ERROR_SERVICE_DOES_NOT_EXIST) {
        return Error::New(ErrorKind::kNotInstalled, "the service " + Quote(def_.Name) + " is not installed");
      }
      return win32::FromCode(err, "opening the service " + Quote(def_.Name));
    }
    return Error();
  }

  Result<DWORD> query(SC_HANDLE svc) const {
    SERVICE_STATUS_PROCESS st{};
    DWORD needed = 0;
    // Reads SERVICE_STATUS_PROCESS but returns only its current state.
    if (!::QueryServiceStatusEx(svc, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&st), sizeof st, &needed)) {
      return win32::LastError("asking for the state of the service " + Quote(def_.Name));
    }
    return st.dwCurrentState;
  }

  // Waits until the service is in `want`; a service that stopped while it
  // should start has failed to start.
  Error waitFor(SC_HANDLE svc, DWORD want, const char* doing) const {
    const auto until = std::chrono::steady_clock::now() + kStateLimit;
    for (;;) {
      auto state = query(svc);
      if (!state.ok()) return state.error();
      if (*state == want) return Error();
      // Applies only when starting: a program that exits at once reaches SERVICE_STOPPED, which
      // would otherwise be polled until the limit.
      if (want == SERVICE_RUNNING && *state == SERVICE_STOPPED) {
        return Error::New(std::string(doing) + " the service " + Quote(def_.Name) + ": it stopped at once");
      }
      // The deadline is checked after the state, so a state reached just at the limit still counts
      // as success.
      if (std::chrono::steady_clock::now() >= until) {
        return Error::New(ErrorKind::kTimeout,
                          std::string(doing) + " the service " + Quote(def_.Name) + ": no answer within the time limit");
      }
      std::this_thread::sleep_for(kStatePoll);
    }
  }

  ServiceDefinition def_;
  std::wstring name_;
  std::wstring command_line_;
};

// The one service this process runs under the manager.
struct Running {
  std::wstring name;
  ServiceProgram* program = nullptr;
  // Set by serviceMain on registration; report needs it for every status it sends.
  SERVICE_STATUS_HANDLE status = nullptr;
  // A manual-reset event, created unset; onControl sets it and serviceMain waits on it.
  win32::UniqueHandle stop{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  // report runs on both the control handler's thread and serviceMain's, and this serialises the
  // checkpoint and SetServiceStatus calls.
  std::mutex mu;
  DWORD checkpoint = 0;
  // Set by serviceMain and returned by RunUnderServiceManager once the dispatcher returns.
  Error result;
};
// Set by RunUnderServiceManager before the dispatcher starts; serviceMain and onControl
// dereference it without checking.
Running* running = nullptr;

void report(DWORD state, DWORD exitCode = NO_ERROR, DWORD waitHint = 0) {
  std::lock_guard lock(running->mu);
  SERVICE_STATUS st{};
  st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  st.dwCurrentState = state;
  // Stop and shutdown controls are accepted only while running, so the manager sends none during
  // start or stop.
  st.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  // A non-zero code is reported as a service-specific error, e.g. 1 from a failed program start.
  if (exitCode != NO_ERROR) {
    st.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
    st.dwServiceSpecificExitCode = exitCode;
  }
  // Pending states carry an increasing checkpoint and the final states carry 0; the counter is
  // never reset, so start pending is 1 and the later stop pendings are 2 and 3.
  st.dwCheckPoint = (state == SERVICE_RUNNING || state == SERVICE_STOPPED) ? 0 : ++running->checkpoint;
  st.dwWaitHint = waitHint;
  ::SetServiceStatus(running->status, &st);
}

// Stop and shutdown are handled alike: report stop pending, release serviceMain's wait, then raise
// the program's stop request.
DWORD WINAPI onControl(DWORD control, DWORD, void*, void*) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      report(SERVICE_STOP_PENDING, NO_ERROR, 30'000);
      ::SetEvent(running->stop.get());
      win32::RaiseStopRequest();
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI serviceMain(DWORD, wchar_t**) {
  // The handler is registered before the first report, since report needs the status handle.
  running->status = ::RegisterServiceCtrlHandlerExW(running->name.c_str(), onControl, nullptr);
  if (running->status == nullptr) {
    running->result = win32::LastError("registering with the service manager");
    return;
  }
  report(SERVICE_START_PENDING, NO_ERROR, 30'000);
  if (Error e = running->program->Start(); !e.ok()) {
    running->result = e;
    // The program's error is kept in result; the manager sees only service-specific code 1.
    report(SERVICE_STOPPED, 1);
    return;
  }
  report(SERVICE_RUNNING);
  ::WaitForSingleObject(running->stop.get(), INFINITE);
  // Reported again after the wait ends, so the manager gets a fresh checkpoint before
  // program->Stop runs.
  report(SERVICE_STOP_PENDING, NO_ERROR, 30'000);
  running->result = running->program->Stop();
  report(SERVICE_STOPPED, running->result.ok() ? NO_ERROR : 1);
}

}  // namespace

// Checks the name, refuses user services and accounts, then builds the command line that Install
// registers.
Result<std::unique_ptr<Service>> OpenService(ServiceDefinition def) {
  if (std::string bad = validName(def.Name); !bad.empty()) {
    return Error::New(ErrorKind::kInvalidArgument, bad + ": " + Quote(def.Name));
  }
  if (def.UserService || !def.Account.empty()) {
    return Error::New(ErrorKind::kUnsupported,
                      "-user and -as are not available on Windows; choose the service account in the Services console");
  }
  std::string exe;
  // An empty value is treated as unset, and the executable's own path is used.
  if (const char* v = std::getenv("TARNBAY_SERVICE_PROGRAM"); v != nullptr && *v != '\0') {
    exe = v;
  } else {
    auto self = ExecutablePath();
    if (!self.ok()) return self.error();
    exe = *self;
  }
  auto wname = win32::Wide(def.Name);
  auto wexe = win32::Wide(exe);
  if (!wname.ok() || !wexe.ok()) return Error::New(ErrorKind::kInvalidArgument, "the service's name or program is not UTF-8");
  std::wstring line;
  win32::AppendQuoted(&line, *wexe);
  // A copy, so def keeps its own arguments; kServiceArgument always comes last.
  std::vector<std::string> args = def.Arguments;
  args.push_back(kServiceArgument);
  for (const std::string& a : args) {
    // Checked on the UTF-8 text before widening.
    if (hasControl(a)) {
      return Error::New(ErrorKind::kInvalidArgument, "a service argument holds a control character: " + Quote(a));
    }
    auto w = win32::Wide(a);
    if (!w.ok()) return w.error().Wrap("a service argument");
    line += L' ';
    // Always quoted, so that the manager never reads a path with blanks as
    // several words.
    if (w->empty() || w->find_first_of(L" \t\"") == std::wstring::npos) {
      // Plain arguments are just wrapped in quotes: run becomes "run" and an empty argument
      // becomes "".
      line += L'"' + *w + L'"';
    } else {
      win32::AppendQuoted(&line, *w);
    }
  }
  // The wide name and line are moved in; the definition keeps the UTF-8 name for messages.
  return std::unique_ptr<Service>(new WindowsService(std::move(def), std::move(*wname), std::move(line)));
}

Error RunUnderServiceManager(const std::string& name, ServiceProgram* program) {
  auto wname = win32::Wide(name);
  if (!wname.ok()) return wname.error().Wrap("the service name");
  // Static, so the state outlives the dispatcher's threads and a later call reuses it.
  static Running state;
  state.name = *wname;
  state.program = program;
  running = &state;
  // The list ends with a null entry; data gives the non-const pointer the entry type holds.
  SERVICE_TABLE_ENTRYW table[] = {{state.name.data(), serviceMain}, {nullptr, nullptr}};
  // StartServiceCtrlDispatcherW blocks until serviceMain returns, so result holds its outcome
  // here.
  if (!::StartServiceCtrlDispatcherW(table)) return win32::LastError("connecting to the service manager");
  return state.result;
}

}  // namespace tb::platform
