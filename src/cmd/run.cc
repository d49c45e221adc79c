// The run command and the service wrapper it hands its program to: the same
// process serves in a console (Ctrl+C stops it), under systemd (SIGTERM
// stops it) and under the Windows service manager (its stop request).
#include <chrono>

#include "base/flags.h"
#include "base/memory.h"
#include "base/quote.h"
#include "cmd/commands.h"
#include "cmd/program.h"
#include "log/console.h"
#include "platform/console.h"
#include "platform/fdbudget.h"
#include "platform/memory.h"
#include "platform/service.h"

namespace tb::cmd {

Error runService(program* p) {
  // A stop request that arrives during Start stops the program right after.
  if (Error e = platform::PrepareStopRequests(); !e.ok()) return e;
  // Memory that finished connections freed goes back to the system once
  // they have been quiet for a second. Its thread starts here, with the
  // stop signals blocked like every other.
  memory::Reclaimer reclaimer(std::chrono::seconds(1), platform::ReturnFreeMemory);
  if (Error e = p->Start(); !e.ok()) return e;
  platform::WaitForStopRequest();
  return p->Stop();
}

namespace {

// The program as the service manager sees it.
class managedProgram : public platform::ServiceProgram {
 public:
  explicit managedProgram(program* p) : p_(p) {}
  Error Start() override { return p_->Start(); }
  Error Stop() override { return p_->Stop(); }

 private:
  program* p_;
};

// Under the service manager, which calls Start when it starts the service
// and Stop when it stops it. The manager gives a program of its own
// process one service whatever the name, so the default name serves every
// installed copy.
Error runUnderManager(program* p) {
  memory::Reclaimer reclaimer(std::chrono::seconds(1), platform::ReturnFreeMemory);
  managedProgram managed(p);
  return platform::RunUnderServiceManager("tarnbay", &managed);
}

}  // namespace

Error run(const Args& given) {
  // An installed service's command line ends with this word (service
  // install puts it there): the service manager started the program.
  Args args = given;
  const bool underManager = !args.empty() && args.back() == platform::kServiceArgument;
  if (underManager) args.pop_back();
  FlagSet fs("run");
  const std::string* path = fs.String("config", "tarnbay.json", "configuration file");
  const std::string* format = fs.String("log", "json", "log format: json or text");
  fs.ParseOrExit(args);

  log::ConsoleFormat f;
  if (*format == "json") {
    f = log::ConsoleFormat::kJson;
  } else if (*format == "text") {
    f = log::ConsoleFormat::kText;
  } else {
    return Error::New(ErrorKind::kInvalidArgument, "-log: " + Quote(*format) + " is not \"json\" or \"text\"");
  }
  // Every client's connections and open files come out of this one
  // process's table: take all the system allows. Should that fail, the
  // process serves within the limit it has.
  (void)platform::RaiseFdLimit();
  platform::ConfigureAllocator();
  program p(*path, log::NewConsoleHandler(f, 1));
  if (underManager) return runUnderManager(&p);
  return runService(&p);
}

}  // namespace tb::cmd
