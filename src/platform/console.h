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

#include <cstddef>
#include <string_view>

#include "base/error.h"

namespace tb::platform {

// The C library's numbers of the standard streams (the same on Windows).
inline constexpr int kStdin = 0;
inline constexpr int kStdout = 1;
inline constexpr int kStderr = 2;

// Writes all of data to a stream given by its C library number (one of the
// above, or one a test opened), retrying after interruptions. False when
// the stream refused it.
bool WriteStream(int stream, std::string_view data);
// Reads up to n bytes from a stream; 0 at its end.
Result<size_t> ReadStream(int stream, void* buf, size_t n);

// REQUIRES: called on the main thread before any other thread starts.
Error PrepareStopRequests();
// REQUIRES: PrepareStopRequests succeeded on this thread.
void WaitForStopRequest();

}  // namespace tb::platform

#endif  // TB_PLATFORM_CONSOLE_H_
