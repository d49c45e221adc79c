// What the socket layer builds on each system's waits and non-blocking
// calls, the same on every system.
#include "platform/socket.h"

#include <cerrno>
#include <span>
#include <string>

#include "platform/socket_wait.h"

namespace tb::platform {
namespace detail {

// The kind kTimeout lets callers tell an expired deadline from other failures; the message names
// the operation, as in "write: i/o timeout".
Error TimeoutError(const char* what) { return Error::New(ErrorKind::kTimeout, std::string(what) + ": i/o timeout"); }

Error WaitWritable(const Socket& s, SocketDeadline deadline) {
  switch (s.Wait(SocketEvent::kWritable, deadline)) {
    case WaitResult::kReady:
      return Error();
    case WaitResult::kTimeout:
      return TimeoutError("write");
    case WaitResult::kWoken:
    case WaitResult::kError:
      break;
  }
  // No waker is passed to Wait here, so kWoken is not expected; it is treated like kError and
  // reported from errno.
  return Error::FromErrno(errno, "poll");
}

}  // namespace detail

IoResult Socket::Read(std::span<char> buf, SocketDeadline deadline, const Waker* wake) {
  // An empty buffer gives kDone with n = 0 at once, without touching the socket.
  if (buf.empty()) return {};
  for (;;) {
    // Data already buffered comes back without a wait; after each kReady the loop tries again
    // until a read reports something other than kWouldBlock.
    IoResult r = TryRead(buf);
    if (r.state != IoState::kWouldBlock) return r;
    switch (Wait(SocketEvent::kReadable, deadline, wake)) {
      case WaitResult::kReady:
        continue;
      case WaitResult::kTimeout:
        return {IoState::kTimeout, 0, detail::TimeoutError("read")};
      case WaitResult::kWoken:
        return {IoState::kWoken, 0, {}};
      case WaitResult::kError:
        return {IoState::kError, 0, Error::FromErrno(errno, "poll")};
    }
  }
}

Error Socket::WriteAll(std::span<const char> data, SocketDeadline deadline) {
  while (!data.empty()) {
    IoResult r = TryWrite(data);
    if (r.state == IoState::kDone) {
      // A partial write moves past the n bytes taken: 10 bytes with n = 4 leaves 6, tried again at
      // once.
      data = data.subspan(r.n);
      continue;
    }
    if (r.state == IoState::kError) return r.err;
    // Only kWouldBlock reaches here; one deadline bounds the whole write, not each wait.
    if (Error e = detail::WaitWritable(*this, deadline); !e.ok()) return e;
  }
  return {};
}

}  // namespace tb::platform
