/*
 * Turns SIGINT and SIGTERM into one stop request that a single thread receives with sigwait, and
 * gives plain reads and writes of standard streams that retry when a signal interrupts them.
 * PrepareStopRequests must run before any other thread starts; WaitForStopRequest then returns
 * once either signal arrives.
 */
#include "platform/console.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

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

bool WriteStream(int stream, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(stream, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

Result<size_t> ReadStream(int stream, void* buf, size_t n) {
  for (;;) {
    const ssize_t got = ::read(stream, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return Error::FromErrno(errno, "read");
  }
}

Error PrepareStopRequests() {
  // Blocked before any thread starts, so every thread inherits the mask and
  // only the sigwait below receives the signals.
  const sigset_t set = stopSignals();
  if (int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    return Error::FromErrno(rc, "blocking the stop signals");
  }
  // SIGPIPE is ignored so that writing to a closed socket or pipe returns an error instead of
  // ending the process.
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
