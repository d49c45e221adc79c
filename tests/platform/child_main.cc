// A program for the launcher's tests on Windows, where there is no /bin/sh:
// it carries out its arguments as a small script, in order.
//   out TEXT       TEXT and a line break to standard output
//   err TEXT       the same to standard error
//   cat            standard input to standard output
//   count          the number of bytes on standard input, as a line
//   env NAME       the variable's value, or "none", as a line
//   flood N        N bytes "y" to standard output (stops when it is closed)
//   sleep MS       waits
//   spawn MS       starts a copy of itself that sleeps MS holding the output
//   exit N         ends with status N
//   ctrl-c         takes the stop requests, presses Ctrl+C on a console of
//                  its own and says "stopped" once the request arrived
// Started by the service manager (its command line ends with the service
// argument) as "service NAME FILE", it runs as the service NAME and appends
// "started" and "stopped" lines to FILE.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <atomic>
#include <thread>

#include "platform/console.h"
#include "platform/file.h"
#include "platform/service.h"

namespace {

class Recorder final : public tb::platform::ServiceProgram {
 public:
  explicit Recorder(std::string path) : path_(std::move(path)) {}
  tb::Error Start() override { return note("started\n"); }
  tb::Error Stop() override { return note("stopped\n"); }

 private:
  tb::Error note(const char* line) {
    auto f = tb::platform::File::OpenAppend(path_, 0644);
    if (!f.ok()) return f.error();
    if (tb::Error e = f->WriteAll(line); !e.ok()) return e;
    return f->Close();
  }
  std::string path_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "service") == 0 &&
      std::strcmp(argv[4], tb::platform::kServiceArgument) == 0) {
    Recorder program(argv[3]);
    return tb::platform::RunUnderServiceManager(argv[2], &program).ok() ? 0 : 1;
  }
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  for (int i = 1; i < argc; ++i) {
    const std::string op = argv[i];
    const char* arg = i + 1 < argc ? argv[i + 1] : "";
    if (op == "out" || op == "err") {
      std::fprintf(op == "out" ? stdout : stderr, "%s\n", arg);
      std::fflush(op == "out" ? stdout : stderr);
      ++i;
    } else if (op == "cat" || op == "count") {
      char buf[4096];
      size_t n, total = 0;
      while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) {
        total += n;
        if (op == "cat") std::fwrite(buf, 1, n, stdout);
      }
      if (op == "count") std::printf("%zu\n", total);
      std::fflush(stdout);
    } else if (op == "env") {
      const char* v = std::getenv(arg);
      std::printf("%s\n", v != nullptr ? v : "none");
      std::fflush(stdout);
      ++i;
    } else if (op == "flood") {
      std::string chunk(4096, 'y');
      for (long left = std::atol(arg); left > 0; left -= static_cast<long>(chunk.size())) {
        const size_t n = left < static_cast<long>(chunk.size()) ? static_cast<size_t>(left) : chunk.size();
        if (std::fwrite(chunk.data(), 1, n, stdout) != n) break;
      }
      std::fflush(stdout);
      ++i;
    } else if (op == "sleep") {
      ::Sleep(static_cast<DWORD>(std::atol(arg)));
      ++i;
    } else if (op == "spawn") {
      wchar_t self[MAX_PATH];
      ::GetModuleFileNameW(nullptr, self, MAX_PATH);
      std::wstring line = L"\"" + std::wstring(self) + L"\" sleep " + std::to_wstring(std::atol(arg));
      STARTUPINFOW si{};
      si.cb = sizeof si;
      PROCESS_INFORMATION pi{};
      if (::CreateProcessW(self, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
        ::CloseHandle(pi.hThread);
        ::CloseHandle(pi.hProcess);
      }
      ++i;
    } else if (op == "ctrl-c") {
      if (!tb::platform::PrepareStopRequests().ok()) return 2;
      ::FreeConsole();
      if (!::AllocConsole()) return 3;
      std::atomic<bool> stopped{false};
      std::thread([&stopped] {
        tb::platform::WaitForStopRequest();
        stopped = true;
      }).detach();
      if (!::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) return 4;
      for (int waited = 0; !stopped && waited < 10'000; waited += 10) ::Sleep(10);
      if (!stopped) return 5;
      std::printf("stopped\n");
      std::fflush(stdout);
    } else if (op == "exit") {
      return std::atoi(arg);
    }
  }
  return 0;
}
