#include "platform/fdbudget.h"

#include <winsock2.h>

#include <cstdint>


// Windows hands out handles that are not small numbers taken lowest first,
// and has no per-process table to run out of: every share has room, every
// handle lies within its share, and nothing is shed.
namespace tb::platform {

Result<uint64_t> RaiseFdLimit() { return uint64_t{1} << 24; }

bool FdRoom(FdShare) { return true; }

bool FdWithin(NativeSocket fd, FdShare) { return fd != kNoSocket; }

bool FdWithin(const Waker& w, FdShare) { return w.Valid(); }

FdReserve::FdReserve() = default;
FdReserve::~FdReserve() = default;

Result<std::optional<IPAddr>> ShedWaiting(NativeSocket) {
  return Error::New(ErrorKind::kUnsupported, "accept: no descriptor table to shed from");
}

void CloseShed(NativeSocket fd) {
  if (fd == kNoSocket) return;
  ::shutdown(fd, SD_BOTH);
  ::closesocket(fd);
}

}  // namespace tb::platform
