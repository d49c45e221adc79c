// Stop requests: Ctrl+C in a console and the service manager's stop
// (SIGINT and SIGTERM on POSIX; the console's control events on Windows).
//
// Use: PrepareStopRequests() first, before any other thread starts, so that
// no other thread takes the requests; then WaitForStopRequest() returns
// once one has arrived. A request that arrives between the two is kept and
// ends the wait at once. PrepareStopRequests also makes a write to a peer
// that went away an error instead of the end of the program (SIGPIPE).
#ifndef TB_PLATFORM_CONSOLE_H_
#define TB_PLATFORM_CONSOLE_H_

#include "base/error.h"

namespace tb::platform {

// REQUIRES: called on the main thread before any other thread starts.
Error PrepareStopRequests();
// REQUIRES: PrepareStopRequests succeeded on this thread.
void WaitForStopRequest();

}  // namespace tb::platform

#endif  // TB_PLATFORM_CONSOLE_H_
