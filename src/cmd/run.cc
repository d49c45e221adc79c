// The run command and the service wrapper it hands its program to: the same
// process serves in a console (Ctrl+C stops it) and under systemd (SIGTERM
// stops it).
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/fdbudget.h"
#include "base/flags.h"
#include "base/memory.h"
#include "base/quote.h"
#include "cmd/commands.h"
#include "cmd/program.h"
#include "log/console.h"

namespace tb::cmd {

Error runService(program* p) {
  // Blocked before any thread starts, so every thread inherits the mask and
  // only the sigwait below receives the signals. A signal that arrives
  // during Start stays pending and stops the program right after it.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  if (int rc = pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr); rc != 0) {
    return Error::FromErrno(rc, "blocking the stop signals");
  }
  // A peer that goes away mid-write must give an error, not end the server.
  signal(SIGPIPE, SIG_IGN);

  // Memory that finished connections freed goes back to the system once
  // they have been quiet for a second. Its thread starts here, with the
  // stop signals blocked like every other.
  memory::Reclaimer reclaimer(std::chrono::seconds(1));
  if (Error e = p->Start(); !e.ok()) return e;
  int sig = 0;
  while (sigwait(&stopSignals, &sig) != 0) {
  }
  return p->Stop();
}

Error run(const Args& args) {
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
  (void)RaiseFdLimit();
  memory::ConfigureAllocator();
  program p(*path, log::NewConsoleHandler(f, 1));
  return runService(&p);
}

}  // namespace tb::cmd
