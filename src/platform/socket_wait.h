// What the systems' socket files share; not part of the interface.
#pragma once

#include "base/error.h"
#include "platform/socket.h"

namespace tb::platform::detail {

// "<what>: i/o timeout", of kind kTimeout.
Error TimeoutError(const char* what);

// Waits until a write on s can go on: nothing, or why it cannot (the
// deadline, or the wait's own failure from errno).
Error WaitWritable(const Socket& s, SocketDeadline deadline);

}  // namespace tb::platform::detail
