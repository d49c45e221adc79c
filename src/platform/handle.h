// The system's own handle types, for the few places where two units of the
// layer's users must hand one to another (the file system unit gives the FTP
// engine an open file to copy to a socket without reading it). Code above
// the layer stores and passes these values but never calls the system with
// them.
#ifndef TB_PLATFORM_HANDLE_H_
#define TB_PLATFORM_HANDLE_H_

#include <cstdint>

namespace tb::platform {

#ifdef _WIN32
using NativeFile = void*;                   // HANDLE
inline const NativeFile kNoFile = nullptr;  // INVALID_HANDLE_VALUE is mapped to it
using NativeSocket = std::uintptr_t;        // SOCKET
inline constexpr NativeSocket kNoSocket = ~std::uintptr_t{0};
#else
using NativeFile = int;  // a file descriptor
inline constexpr NativeFile kNoFile = -1;
using NativeSocket = int;
inline constexpr NativeSocket kNoSocket = -1;
#endif

}  // namespace tb::platform

#endif  // TB_PLATFORM_HANDLE_H_
