#include "platform/console.h"

#include <pthread.h>
#include <signal.h>

namespace tb::platform {
namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

Error PrepareStopRequests() {
  // Blocked before any thread starts, so every thread inherits the mask and
  // only the sigwait below receives the signals.
  const sigset_t set = stopSignals();
  if (int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    return Error::FromErrno(rc, "blocking the stop signals");
  }
  signal(SIGPIPE, SIG_IGN);
  return Error();
}

void WaitForStopRequest() {
  const sigset_t set = stopSignals();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
}

}  // namespace tb::platform
