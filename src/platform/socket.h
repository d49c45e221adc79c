// Socket: one TCP socket (listening or connected), owned and move-only,
// with deadlines on every wait, a wake-up that ends a wait early, and
// shutdown from another thread. Also the whole-file copy from an open file
// to a socket, and the few calls for a socket another library owns.
//
// Blocking and non-blocking use: the Try* calls make one attempt and report
// kWouldBlock on a non-blocking socket; Read, WriteAll, Connect and
// SendFileToSocket wait with Wait between attempts until their deadline, so
// they need a non-blocking socket. Accept on a blocking listener waits for
// the next connection.
//
// Thread-safety: one thread uses a socket at a time, except that Shutdown
// and native() may be called from any thread while another uses it (that
// is how a connection blocked in a wait is ended). Whoever calls Shutdown
// from another thread must make sure the socket is not closed meanwhile.
//
// Addresses are plain values (base/netaddr.h): an IPv4 peer of a dual-stack
// socket shows as IPv4-mapped IPv6 (::ffff:a.b.c.d); a link-local IPv6
// address carries its interface as zone.
#ifndef TB_PLATFORM_SOCKET_H_
#define TB_PLATFORM_SOCKET_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/error.h"
#include "base/netaddr.h"
#include "platform/handle.h"
#include "platform/waker.h"

namespace tb::platform {

using SocketClock = std::chrono::steady_clock;
using SocketDeadline = SocketClock::time_point;

// An IP address and a port.
struct Endpoint {
  IPAddr ip;
  int port = 0;
};

enum class SocketEvent { kReadable, kWritable };
enum class WaitResult { kReady, kTimeout, kWoken, kError };

// The outcome of a read or write.
enum class IoState {
  kDone,        // n bytes moved
  kEnd,         // the peer's orderly end (reads), the file's end (copies)
  kWouldBlock,  // non-blocking and not ready (Try* only)
  kTimeout,     // the deadline passed (err set)
  kWoken,       // the waker was raised
  kError,       // err set
};
struct IoResult {
  IoState state = IoState::kDone;
  size_t n = 0;
  Error err;
};

// What a failed Accept means for the loop that called it.
enum class AcceptFailure {
  kRetry,      // nothing waiting, interrupted, or one connection's own
               // trouble (it went away, a firewall refused it)
  kNoHandles,  // the process's or the system's handle table is full
  kShortage,   // the system is short of memory or buffers: wait a moment
  kFatal,      // the listening socket itself failed
};
AcceptFailure ClassifyAcceptError(const Error& err);

struct SocketBell;

class Socket {
 public:
  Socket() = default;
  // Takes ownership of a system socket.
  explicit Socket(NativeSocket s) : h_(s) {}
  ~Socket();
  Socket(Socket&& o) noexcept;
  Socket& operator=(Socket&& o) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // A new TCP socket for IPv6 (ipv6) or IPv4 addresses, neither bound nor
  // connected, not inherited by programs the server starts.
  static Result<Socket> Open(bool ipv6, bool nonblocking);
  // A socket listening on host (an address or a name; empty: every address,
  // one dual-stack IPv6 socket where the system has IPv6, else IPv4) and
  // port (0 picks a free one), with the address reusable at once after a
  // restart. An address in use fails at once with that error.
  static Result<Socket> Listen(std::string_view host, int port, int backlog);

  bool valid() const { return native() != kNoSocket; }
  NativeSocket native() const { return h_.load(std::memory_order_relaxed); }
  // Gives up ownership; the socket is invalid afterwards.
  NativeSocket Release() { return h_.exchange(kNoSocket, std::memory_order_relaxed); }
  // Closes the socket; an invalid one gives kClosed.
  Error Close();
  // A second socket for the same connection, owned separately.
  Result<Socket> Duplicate() const;

  // Lets a later bind to the same address succeed while old connections
  // linger (SO_REUSEADDR).
  void SetReuseAddress();
  Error Bind(const Endpoint& at);
  Error Listen(int backlog);
  // Connects a non-blocking socket, waiting until the deadline; a Shutdown
  // from another thread ends the wait with an error.
  Error Connect(const Endpoint& to, SocketDeadline deadline);
  // The next waiting connection and, when peer is given, its address
  // (nullopt for an address that is not IP). The new socket is blocking.
  // On a non-blocking listener with nothing waiting: an error that
  // ClassifyAcceptError calls kRetry.
  Result<Socket> Accept(std::optional<Endpoint>* peer = nullptr);

  // Waits until the socket is ready for ev, the deadline passes or wake is
  // raised (wake may be null or invalid). A socket that was shut down is
  // ready.
  WaitResult Wait(SocketEvent ev, SocketDeadline deadline, const Waker* wake = nullptr) const;
  // One read: kDone (n > 0), kEnd, kWouldBlock or kError.
  IoResult TryRead(std::span<char> buf);
  // One write, never raising a signal for a closed peer: kDone, kWouldBlock
  // or kError.
  IoResult TryWrite(std::span<const char> data);
  // Reads up to buf.size() bytes, waiting as needed: kDone, kEnd, kTimeout,
  // kWoken or kError.
  IoResult Read(std::span<char> buf, SocketDeadline deadline, const Waker* wake = nullptr);
  // Writes all of data or fails (kTimeout when the deadline passed).
  Error WriteAll(std::span<const char> data, SocketDeadline deadline);

  // Ends both directions; pending and later calls of the owner return.
  void Shutdown() const;
  // Ends the sending side (TCP half-close).
  void ShutdownWrite() const;

  // Sends small writes at once instead of coalescing them (no Nagle).
  void SetNoDelay();
  // Whenever this socket waits to read, it first sends any acknowledgement
  // the system holds back: for a peer that sends and then waits for us.
  void SetPromptAck(bool on) { prompt_ack_ = on; }
  Error SetNonBlocking(bool on);
  // Deadlines for blocking reads and writes (0: none).
  Error SetReadTimeout(std::chrono::milliseconds t);
  Error SetWriteTimeout(std::chrono::milliseconds t);

  std::optional<Endpoint> LocalAddress() const;
  std::optional<Endpoint> PeerAddress() const;

 private:
  void AckNow() const;
  std::atomic<NativeSocket> h_{kNoSocket};
  bool prompt_ack_ = false;
#ifdef _WIN32
  // What a Shutdown from another thread needs to end a wait: the flag, and
  // the wake-up of the thread waiting now (win32/socket.cc).
  mutable std::atomic<bool> shut_{false};
  mutable std::atomic<SocketBell*> waiting_{nullptr};
  friend Error SendFileToSocket(Socket&, NativeFile, int64_t*, int64_t, SocketDeadline, int64_t*);
#endif
};

// Copies up to count bytes of file, starting at *offset, to the
// non-blocking socket to without reading them through the process, waiting
// until the deadline as needed; stops early at the end of the file. *offset
// and *sent advance by what was sent, also when an error ends the copy.
Error SendFileToSocket(Socket& to, NativeFile file, int64_t* offset, int64_t count, SocketDeadline deadline,
                       int64_t* sent);

// Makes a write to a connection the peer has closed fail with an error
// instead of ending the process (the TLS library and the file copy write
// without asking for that). Safe to call any number of times.
void IgnoreBrokenPipes();

// For a socket another library owns (the SSH library): end both directions,
// and the connection's smoothed round trip (the larger of the sender's and
// the receiver's estimate; 0 when it cannot be told).
void ShutdownSocket(NativeSocket s);
std::chrono::microseconds SocketRoundTrip(NativeSocket s);
// Before the bind of a listening socket another library owns (the
// administration page's): the address rules of SetReuseAddress.
void PrepareListenSocket(NativeSocket s);

}  // namespace tb::platform

#endif  // TB_PLATFORM_SOCKET_H_
