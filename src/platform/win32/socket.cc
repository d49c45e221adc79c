#include "platform/socket.h"

// Winsock before windows.h (win.h).
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>
#include <mstcpip.h>
#include <versionhelpers.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/per_thread.h"
#include "platform/socket_wait.h"
#include "platform/win32/win.h"

// Waits are WSAPoll calls. What Linux gets from poll on a descriptor that
// another thread shut down (the wait ends) Windows does not give, least of
// all for a listening socket: each waiting thread owns a bell, a connected
// pair of loopback sockets, that it polls beside the socket, and Shutdown
// rings the bell of the thread waiting on the socket. A waker has a pair of
// its own, made when a socket wait first needs it.
namespace tb::platform {
namespace win32 {
namespace {
std::atomic<int> transmitChoice{-1};  // -1: by the system's edition
}  // namespace

void TEST_UseTransmitFile(bool on) { transmitChoice.store(on ? 1 : 0); }

}  // namespace win32

namespace {

void startWinsock() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
  });
}

// Winsock's errors under the numbers and words the rest of the program
// knows from POSIX, so that callers tell them apart the same way.
struct WsaName {
  int code;
  int err;
  const char* text;
};
constexpr WsaName kWsaNames[] = {
    {WSAEWOULDBLOCK, EWOULDBLOCK, "resource temporarily unavailable"},
    {WSAEINTR, EINTR, "interrupted system call"},
    {WSAEACCES, EACCES, "permission denied"},
    {WSAEINVAL, EINVAL, "invalid argument"},
    {WSAEMFILE, EMFILE, "too many open files"},
    {WSAENOBUFS, ENOBUFS, "no buffer space available"},
    {WSAEADDRINUSE, EADDRINUSE, "address already in use"},
    {WSAEADDRNOTAVAIL, EADDRNOTAVAIL, "cannot assign requested address"},
    {WSAENETDOWN, ENETDOWN, "network is down"},
    {WSAENETUNREACH, ENETUNREACH, "network is unreachable"},
    {WSAEHOSTUNREACH, EHOSTUNREACH, "no route to host"},
    {WSAECONNABORTED, ECONNABORTED, "software caused connection abort"},
    {WSAECONNRESET, ECONNRESET, "connection reset by peer"},
    {WSAECONNREFUSED, ECONNREFUSED, "connection refused"},
    {WSAETIMEDOUT, ETIMEDOUT, "connection timed out"},
    {WSAENOTCONN, ENOTCONN, "transport endpoint is not connected"},
    {WSAESHUTDOWN, EPIPE, "broken pipe"},
    {WSAENOTSOCK, ENOTSOCK, "socket operation on non-socket"},
    {WSAEAFNOSUPPORT, EAFNOSUPPORT, "address family not supported by protocol"},
    {WSAEOPNOTSUPP, EOPNOTSUPP, "operation not supported"},
    {WSAEISCONN, EISCONN, "transport endpoint is already connected"},
    {WSAEALREADY, EALREADY, "operation already in progress"},
    {WSAENETRESET, ENETRESET, "network dropped connection on reset"},
};

Error wsaError(int code, std::string_view context) {
  for (const WsaName& n : kWsaNames) {
    if (n.code != code) continue;
    const std::string text = context.empty() ? n.text : std::string(context) + ": " + n.text;
    // The errno-style error underneath keeps the kind and the number.
    return Error::FromErrno(n.err).Rewrite(text);
  }
  return win32::FromCode(static_cast<DWORD>(code), context);
}

Error lastWsaError(std::string_view context) { return wsaError(::WSAGetLastError(), context); }

// Callers read errno after a failed wait, as on POSIX.
void setErrnoFromWsa(int code) {
  for (const WsaName& n : kWsaNames) {
    if (n.code == code) {
      errno = n.err;
      return;
    }
  }
  errno = EIO;
}

Error closedError() { return Error::New(ErrorKind::kClosed, "use of closed network connection"); }

int pollTimeout(SocketDeadline deadline) {
  if (deadline == SocketDeadline::max()) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SocketClock::now()).count();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<int64_t>(left + 1, 1 << 30));
}

void setNonBlocking(SOCKET s, bool on) {
  u_long v = on ? 1 : 0;
  ::ioctlsocket(s, FIONBIO, &v);
}

void notInherited(SOCKET s) { ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0); }

// Reads and drops whatever a non-blocking wake-up socket holds.
void drain(SOCKET s) {
  char buf[64];
  while (::recv(s, buf, sizeof buf, 0) > 0) {
  }
}

// A connected pair of non-blocking loopback sockets: {read end, write end}.
bool makePair(SOCKET* rd, SOCKET* wr) {
  startWinsock();
  *rd = *wr = INVALID_SOCKET;
  SOCKET ln = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (ln == INVALID_SOCKET) return false;
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof at;
  const int one = 1;
  ::setsockopt(ln, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
  bool ok = ::bind(ln, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
            ::getsockname(ln, reinterpret_cast<sockaddr*>(&at), &len) == 0 && ::listen(ln, 1) == 0;
  if (ok) {
    *wr = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    ok = *wr != INVALID_SOCKET && ::connect(*wr, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
  }
  if (ok) {
    // Only the connection just made may be taken: compare the ends.
    sockaddr_in mine{}, theirs{};
    int ml = sizeof mine, tl = sizeof theirs;
    *rd = ::accept(ln, reinterpret_cast<sockaddr*>(&theirs), &tl);
    ok = *rd != INVALID_SOCKET && ::getsockname(*wr, reinterpret_cast<sockaddr*>(&mine), &ml) == 0 &&
         mine.sin_port == theirs.sin_port && mine.sin_addr.s_addr == theirs.sin_addr.s_addr;
  }
  ::closesocket(ln);
  if (!ok) {
    if (*rd != INVALID_SOCKET) ::closesocket(*rd);
    if (*wr != INVALID_SOCKET) ::closesocket(*wr);
    *rd = *wr = INVALID_SOCKET;
    return false;
  }
  notInherited(*rd);
  setNonBlocking(*rd, true);
  setNonBlocking(*wr, true);
  ::setsockopt(*wr, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  return true;
}

}  // namespace

// A waiting thread's bell. Bells are never closed: one that a thread gives
// up at its end goes back to a pool for the next thread, so that a late
// ring from a Shutdown that looked at a socket just before its wait ended
// reaches a live socket (and costs its next owner one extra turn).
struct SocketBell {
  SOCKET rd = INVALID_SOCKET;
  SOCKET wr = INVALID_SOCKET;
  void Ring() const {
    const char b = 1;
    ::send(wr, &b, 1, 0);
  }
};

namespace {

std::mutex bellMu;
std::vector<SocketBell*>& freeBells() {
  static auto* v = new std::vector<SocketBell*>();
  return *v;
}

struct ThreadBell {
  SocketBell* bell = nullptr;
  bool tried = false;
  ~ThreadBell() {
    if (bell == nullptr) return;
    drain(bell->rd);
    std::lock_guard lock(bellMu);
    freeBells().push_back(bell);
  }
};

// This thread's bell, or null when the system gave no sockets for one.
SocketBell* threadBell() {
  ThreadBell& mine = PerThread<ThreadBell>();
  if (mine.bell != nullptr || mine.tried) return mine.bell;
  {
    std::lock_guard lock(bellMu);
    if (!freeBells().empty()) {
      mine.bell = freeBells().back();
      freeBells().pop_back();
      return mine.bell;
    }
  }
  mine.tried = true;
  auto b = std::make_unique<SocketBell>();
  if (makePair(&b->rd, &b->wr)) mine.bell = b.release();
  return mine.bell;
}

// Without a bell or a waker pair a wait looks at the flags this often.
constexpr int kFallbackSliceMs = 100;

WaitResult pollOne(const Socket& s, std::atomic<SocketBell*>& waiting, const std::atomic<bool>& shut, short events,
                   SocketDeadline deadline, const Waker* wake) {
  const SOCKET fd = s.native();
  if (fd == kNoSocket) {
    ::WSASetLastError(WSAENOTSOCK);
    errno = ENOTSOCK;
    return WaitResult::kError;
  }
  SocketBell* bell = threadBell();
  const SOCKET wakeSock = wake != nullptr ? static_cast<SOCKET>(wake->SocketNative()) : INVALID_SOCKET;
  for (;;) {
    if (wake != nullptr && wake->Raised()) return WaitResult::kWoken;
    waiting.store(bell);
    if (shut.load()) {
      waiting.store(nullptr);
      return WaitResult::kReady;
    }
    WSAPOLLFD p[3] = {};
    ULONG n = 0;
    p[n++] = {fd, events, 0};
    const ULONG bellAt = n;
    if (bell != nullptr) p[n++] = {bell->rd, POLLRDNORM, 0};
    const ULONG wakeAt = n;
    if (wakeSock != INVALID_SOCKET) p[n++] = {wakeSock, POLLRDNORM, 0};
    int timeout = pollTimeout(deadline);
    if (bell == nullptr || (wake != nullptr && wakeSock == INVALID_SOCKET)) {
      timeout = timeout < 0 ? kFallbackSliceMs : std::min(timeout, kFallbackSliceMs);
    }
    const int r = ::WSAPoll(p, n, timeout);
    const int code = r < 0 ? ::WSAGetLastError() : 0;
    waiting.store(nullptr);
    if (bell != nullptr && p[bellAt].revents != 0) drain(bell->rd);
    if (r < 0) {
      if (code == WSAEINTR) continue;
      setErrnoFromWsa(code);
      ::WSASetLastError(code);
      return WaitResult::kError;
    }
    if (wake != nullptr && wake->Raised()) return WaitResult::kWoken;
    // A ring that came without a raise (a late one) is dropped here; the
    // waker's own Clear empties it otherwise.
    if (wakeSock != INVALID_SOCKET && p[wakeAt].revents != 0 && !wake->Raised()) drain(wakeSock);
    if (r > 0 && p[0].revents != 0) return WaitResult::kReady;
    if (shut.load()) return WaitResult::kReady;
    if (SocketClock::now() >= deadline) return WaitResult::kTimeout;
  }
}

int toSockaddr(const Endpoint& e, sockaddr_storage* ss) {
  std::memset(ss, 0, sizeof *ss);
  if (e.ip.is4) {
    auto* in = reinterpret_cast<sockaddr_in*>(ss);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<u_short>(e.port));
    std::memcpy(&in->sin_addr, e.ip.bytes.data(), 4);
    return sizeof *in;
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(ss);
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(static_cast<u_short>(e.port));
  std::memcpy(&in6->sin6_addr, e.ip.bytes.data(), 16);
  if (!e.ip.zone.empty()) {
    // Windows names interfaces by number.
    char* end = nullptr;
    const unsigned long v = std::strtoul(e.ip.zone.c_str(), &end, 10);
    in6->sin6_scope_id = end != nullptr && *end == '\0' ? v : 0;
  }
  return sizeof *in6;
}

std::optional<Endpoint> fromSockaddr(const sockaddr_storage& ss) {
  Endpoint e;
  if (ss.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    e.ip.is4 = true;
    std::memcpy(e.ip.bytes.data(), &in->sin_addr, 4);
    e.port = ntohs(in->sin_port);
    return e;
  }
  if (ss.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    std::memcpy(e.ip.bytes.data(), &in6->sin6_addr, 16);
    e.port = ntohs(in6->sin6_port);
    if (in6->sin6_scope_id != 0) e.ip.zone = std::to_string(in6->sin6_scope_id);
    return e;
  }
  return std::nullopt;
}

// A bind's failure. Windows refuses a port that another socket holds for
// itself (or that the system keeps back) with WSAEACCES: in use all the same.
Error bindError(int code) { return wsaError(code == WSAEACCES ? WSAEADDRINUSE : code, "bind"); }

Error setTimeoutOpt(SOCKET s, int opt, std::chrono::milliseconds t) {
  if (s == INVALID_SOCKET) return closedError();
  const DWORD ms = t.count() > 0 ? static_cast<DWORD>(std::min<int64_t>(t.count(), MAXDWORD - 1)) : 0;
  if (::setsockopt(s, SOL_SOCKET, opt, reinterpret_cast<const char*>(&ms), sizeof ms) != 0) {
    return lastWsaError("setsockopt");
  }
  return {};
}

}  // namespace

AcceptFailure ClassifyAcceptError(const Error& err) {
  switch (err.sys_errno()) {
    case EWOULDBLOCK:
    case EAGAIN:
    case EINTR:
    case ECONNABORTED:
    case ECONNRESET:
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ENETRESET:
    case EACCES:
    case EPERM:
      return AcceptFailure::kRetry;
    case EMFILE:
    case ENFILE:
      return AcceptFailure::kNoHandles;
    case ENOBUFS:
    case ENOMEM:
      return AcceptFailure::kShortage;
    default:
      return AcceptFailure::kFatal;
  }
}

Socket::~Socket() { (void)Close(); }

Socket::Socket(Socket&& o) noexcept : h_(o.Release()), prompt_ack_(o.prompt_ack_), shut_(o.shut_.load()) {}

Socket& Socket::operator=(Socket&& o) noexcept {
  if (this != &o) {
    (void)Close();
    h_.store(o.Release(), std::memory_order_relaxed);
    prompt_ack_ = o.prompt_ack_;
    shut_.store(o.shut_.load());
  }
  return *this;
}

Result<Socket> Socket::Open(bool ipv6, bool nonblocking) {
  startWinsock();
  const SOCKET s = ::WSASocketW(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return lastWsaError("socket");
  if (nonblocking) setNonBlocking(s, true);
  return Socket(s);
}

Result<Socket> Socket::Listen(std::string_view host_text, int port, int backlog) {
  startWinsock();
  const std::string host(host_text);
  const std::string service = std::to_string(port);
  // A wildcard prefers one dual-stack IPv6 socket and falls back to IPv4
  // where the system has no IPv6.
  const int families[2] = {host.empty() ? AF_INET6 : AF_UNSPEC, host.empty() ? AF_INET : -1};
  Error last = Error::New("no usable address");
  for (int family : families) {
    if (family < 0) break;
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    const int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &res);
    if (rc != 0) {
      last = Error::New(ErrorKind::kInvalidArgument, wsaError(rc, "").message());
      continue;
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(res, &::freeaddrinfo);
    for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
      Socket s(::WSASocketW(ai->ai_family, ai->ai_socktype, ai->ai_protocol, nullptr, 0,
                            WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
      if (!s.valid()) {
        last = lastWsaError("socket");
        continue;
      }
      s.SetReuseAddress();
      // A wildcard IPv6 socket serves IPv4 clients too.
      if (ai->ai_family == AF_INET6 && host.empty()) {
        const DWORD zero = 0;
        ::setsockopt(s.native(), IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&zero), sizeof zero);
      }
      if (::bind(s.native(), ai->ai_addr, static_cast<int>(ai->ai_addrlen)) != 0) {
        const int code = ::WSAGetLastError();
        last = bindError(code);
        // An address in use stays in use whatever the family.
        if (code == WSAEADDRINUSE || code == WSAEACCES) return last;
        continue;
      }
      if (::listen(s.native(), backlog) != 0) {
        last = lastWsaError("listen");
        continue;
      }
      return s;
    }
  }
  return last;
}

Error Socket::Close() {
  const SOCKET s = Release();
  if (s == kNoSocket) return closedError();
  if (::closesocket(s) != 0) return lastWsaError("close");
  return {};
}

Result<Socket> Socket::Duplicate() const {
  WSAPROTOCOL_INFOW info{};
  if (::WSADuplicateSocketW(native(), ::GetCurrentProcessId(), &info) != 0) return lastWsaError("dup");
  const SOCKET s = ::WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0,
                                WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return lastWsaError("dup");
  return Socket(s);
}

// Windows lets a second socket take over an address bound with
// SO_REUSEADDR; an exclusive address keeps other programs off the port, and
// a restarted listener binds again without it.
void Socket::SetReuseAddress() {
  const DWORD one = 1;
  ::setsockopt(native(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
}

Error Socket::Bind(const Endpoint& at) {
  sockaddr_storage ss;
  const int len = toSockaddr(at, &ss);
  if (::bind(native(), reinterpret_cast<sockaddr*>(&ss), len) != 0) return bindError(::WSAGetLastError());
  return {};
}

Error Socket::Listen(int backlog) {
  if (::listen(native(), backlog) != 0) return lastWsaError("listen");
  return {};
}

Error Socket::Connect(const Endpoint& to, SocketDeadline deadline) {
  sockaddr_storage ss;
  const int len = toSockaddr(to, &ss);
  if (::connect(native(), reinterpret_cast<sockaddr*>(&ss), len) == 0) return {};
  const int code = ::WSAGetLastError();
  if (code != WSAEWOULDBLOCK && code != WSAEINPROGRESS) return wsaError(code, "connect");
  // Older Windows never reports a refused connection to WSAPoll: look at
  // the socket's error between short waits.
  for (;;) {
    const auto slice = std::min(deadline, SocketClock::now() + std::chrono::milliseconds(250));
    const WaitResult w = pollOne(*this, waiting_, shut_, POLLWRNORM, slice, nullptr);
    int soerr = 0;
    int sl = sizeof soerr;
    ::getsockopt(native(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soerr), &sl);
    if (soerr != 0) return wsaError(soerr, "connect");
    if (w == WaitResult::kReady) {
      if (shut_.load()) return wsaError(WSAECONNABORTED, "connect");
      return {};
    }
    if (w == WaitResult::kError) return lastWsaError("connect");
    if (SocketClock::now() >= deadline) return detail::TimeoutError("connect");
  }
}

Result<Socket> Socket::Accept(std::optional<Endpoint>* peer) {
  // A listener shut down here takes no more connections, as on POSIX.
  if (shut_.load()) return wsaError(WSAEINVAL, "accept");
  sockaddr_storage ss{};
  int len = sizeof ss;
  const SOCKET c = ::accept(native(), reinterpret_cast<sockaddr*>(&ss), &len);
  if (c == INVALID_SOCKET) return lastWsaError("accept");
  // The new socket takes the listener's settings; it starts blocking and
  // private to this process.
  setNonBlocking(c, false);
  notInherited(c);
  if (peer != nullptr) *peer = fromSockaddr(ss);
  return Socket(c);
}

void Socket::AckNow() const {}

WaitResult Socket::Wait(SocketEvent ev, SocketDeadline deadline, const Waker* wake) const {
  return pollOne(*this, waiting_, shut_, ev == SocketEvent::kReadable ? POLLRDNORM : POLLWRNORM, deadline, wake);
}

IoResult Socket::TryRead(std::span<char> buf) {
  const int want = static_cast<int>(std::min<size_t>(buf.size(), 1 << 30));
  const int n = ::recv(native(), buf.data(), want, 0);
  if (n > 0) return {IoState::kDone, static_cast<size_t>(n), {}};
  if (n == 0) return {IoState::kEnd, 0, {}};
  const int code = ::WSAGetLastError();
  // A socket shut down here reads as the end, as on POSIX.
  if (code == WSAESHUTDOWN || shut_.load()) return {IoState::kEnd, 0, {}};
  if (code == WSAEWOULDBLOCK) return {IoState::kWouldBlock, 0, {}};
  return {IoState::kError, 0, wsaError(code, "read")};
}

IoResult Socket::TryWrite(std::span<const char> data) {
  const int want = static_cast<int>(std::min<size_t>(data.size(), 1 << 30));
  const int n = ::send(native(), data.data(), want, 0);
  if (n >= 0) return {n > 0 ? IoState::kDone : IoState::kWouldBlock, static_cast<size_t>(n), {}};
  const int code = ::WSAGetLastError();
  if (shut_.load()) return {IoState::kError, 0, wsaError(WSAESHUTDOWN, "write")};
  if (code == WSAEWOULDBLOCK) return {IoState::kWouldBlock, 0, {}};
  return {IoState::kError, 0, wsaError(code, "write")};
}

void Socket::Shutdown() const {
  const SOCKET s = native();
  if (s == kNoSocket) return;
  shut_.store(true);
  ::shutdown(s, SD_BOTH);
  if (SocketBell* b = waiting_.load(); b != nullptr) b->Ring();
}

void Socket::ShutdownWrite() const {
  const SOCKET s = native();
  if (s != kNoSocket) ::shutdown(s, SD_SEND);
}

void Socket::SetNoDelay() {
  const DWORD one = 1;
  ::setsockopt(native(), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

Error Socket::SetNonBlocking(bool on) {
  u_long v = on ? 1 : 0;
  if (::ioctlsocket(native(), FIONBIO, &v) != 0) return lastWsaError("ioctlsocket");
  return {};
}

Error Socket::SetReadTimeout(std::chrono::milliseconds t) { return setTimeoutOpt(native(), SO_RCVTIMEO, t); }

Error Socket::SetWriteTimeout(std::chrono::milliseconds t) { return setTimeoutOpt(native(), SO_SNDTIMEO, t); }

std::optional<Endpoint> Socket::LocalAddress() const {
  sockaddr_storage ss{};
  int len = sizeof ss;
  if (::getsockname(native(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::nullopt;
  return fromSockaddr(ss);
}

std::optional<Endpoint> Socket::PeerAddress() const {
  sockaddr_storage ss{};
  int len = sizeof ss;
  if (::getpeername(native(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::nullopt;
  return fromSockaddr(ss);
}

namespace {

// Client editions of Windows run at most two TransmitFile calls at once
// and queue the rest: two slow readers would hold up every other download.
// There the copy goes through the process instead.
bool useTransmitFile() {
  const int choice = win32::transmitChoice.load();
  if (choice >= 0) return choice == 1;
  static const bool server = ::IsWindowsServer();
  return server;
}

// The most one TransmitFile call sends, so that a deadline or a Shutdown
// is looked at between calls on a fast link too.
constexpr int64_t kTransmitChunk = int64_t{16} << 20;
// How often a copy in progress looks at its socket's shutdown flag.
constexpr DWORD kTransmitSliceMs = 200;

void setOffset(OVERLAPPED* ov, int64_t offset) {
  ov->Offset = static_cast<DWORD>(static_cast<uint64_t>(offset) & 0xffffffffu);
  ov->OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
}

Error transmit(Socket& to, HANDLE file, int64_t* offset, int64_t count, SocketDeadline deadline, int64_t* sent,
               const std::atomic<bool>& shut) {
  win32::UniqueHandle ev(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!ev.valid()) return win32::LastError("write");
  const SOCKET s = to.native();
  while (count > 0) {
    const DWORD chunk = static_cast<DWORD>(std::min(count, kTransmitChunk));
    OVERLAPPED ov{};
    setOffset(&ov, *offset);
    // The low bit keeps the completion off any completion port.
    ov.hEvent = reinterpret_cast<HANDLE>(reinterpret_cast<uintptr_t>(ev.get()) | 1);
    ::ResetEvent(ev.get());
    Error err;
    if (!::TransmitFile(s, file, chunk, 0, &ov, nullptr, 0)) {
      const int code = ::WSAGetLastError();
      if (code != WSA_IO_PENDING && code != ERROR_IO_PENDING) return wsaError(code, "write");
      for (;;) {
        const DWORD w = ::WaitForSingleObject(ev.get(), kTransmitSliceMs);
        if (w == WAIT_OBJECT_0) break;
        if (shut.load()) {
          err = wsaError(WSAESHUTDOWN, "write");
        } else if (SocketClock::now() >= deadline) {
          err = detail::TimeoutError("write");
        } else {
          continue;
        }
        ::CancelIoEx(reinterpret_cast<HANDLE>(s), &ov);
        ::WaitForSingleObject(ev.get(), INFINITE);
        break;
      }
    }
    DWORD n = 0, flags = 0;
    const BOOL done = ::WSAGetOverlappedResult(s, &ov, &n, FALSE, &flags);
    const int code = done ? 0 : ::WSAGetLastError();
    *offset += n;
    *sent += n;
    count -= n;
    if (!err.ok()) return err;
    if (!done) return wsaError(code, "write");
    if (n < chunk) return {};  // the end of the file
  }
  return {};
}

Error copyThrough(Socket& to, HANDLE file, int64_t* offset, int64_t count, SocketDeadline deadline, int64_t* sent) {
  win32::UniqueHandle ev(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!ev.valid()) return win32::LastError("read");
  std::vector<char> buf(256 * 1024);
  while (count > 0) {
    const DWORD want = static_cast<DWORD>(std::min<int64_t>(count, static_cast<int64_t>(buf.size())));
    OVERLAPPED ov{};
    setOffset(&ov, *offset);
    ov.hEvent = ev.get();
    DWORD n = 0;
    if (!::ReadFile(file, buf.data(), want, &n, &ov)) {
      DWORD code = ::GetLastError();
      if (code == ERROR_IO_PENDING) {
        code = ::GetOverlappedResult(file, &ov, &n, TRUE) ? 0 : ::GetLastError();
      }
      if (code == ERROR_HANDLE_EOF) return {};
      if (code != 0) return win32::FromCode(code, "read");
    }
    if (n == 0) return {};  // the end of the file
    std::span<const char> data(buf.data(), n);
    while (!data.empty()) {
      IoResult r = to.TryWrite(data);
      if (r.state == IoState::kDone) {
        data = data.subspan(r.n);
        *offset += static_cast<int64_t>(r.n);
        *sent += static_cast<int64_t>(r.n);
        count -= static_cast<int64_t>(r.n);
        continue;
      }
      if (r.state == IoState::kError) return r.err;
      if (Error e = detail::WaitWritable(to, deadline); !e.ok()) return e;
    }
  }
  return {};
}

}  // namespace

Error SendFileToSocket(Socket& to, NativeFile file, int64_t* offset, int64_t count, SocketDeadline deadline,
                       int64_t* sent) {
  *sent = 0;
  if (count <= 0) return {};
  if (useTransmitFile()) {
    Error err = transmit(to, static_cast<HANDLE>(file), offset, count, deadline, sent, to.shut_);
    // A socket or file the call does not take: the copy goes the long way.
    if (*sent == 0 && (err.sys_errno() == EOPNOTSUPP || err.Is(ErrorKind::kUnsupported) ||
                       err.Is(ErrorKind::kInvalidArgument))) {
      return copyThrough(to, static_cast<HANDLE>(file), offset, count, deadline, sent);
    }
    return err;
  }
  return copyThrough(to, static_cast<HANDLE>(file), offset, count, deadline, sent);
}

// Windows has no signal for a write to a closed connection: the write fails.
void IgnoreBrokenPipes() {}

void ShutdownSocket(NativeSocket s) {
  if (s != kNoSocket) ::shutdown(static_cast<SOCKET>(s), SD_BOTH);
}

void PrepareListenSocket(NativeSocket s) {
  const DWORD one = 1;
  if (s != kNoSocket) {
    ::setsockopt(static_cast<SOCKET>(s), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one),
                 sizeof one);
  }
}

std::chrono::microseconds SocketRoundTrip(NativeSocket s) {
  if (s == kNoSocket) return std::chrono::microseconds(0);
#ifdef SIO_TCP_INFO
  DWORD version = 0;
  TCP_INFO_v0 info{};
  DWORD got = 0;
  if (::WSAIoctl(static_cast<SOCKET>(s), SIO_TCP_INFO, &version, sizeof version, &info, sizeof info, &got, nullptr,
                 nullptr) == 0) {
    return std::chrono::microseconds(info.RttUs);
  }
#endif
  return std::chrono::microseconds(0);
}

// ---- the waker's socket pair ----

uintptr_t Waker::SocketNative() const {
  std::call_once(pairOnce_, [this] {
    SOCKET rd, wr;
    if (!makePair(&rd, &wr)) return;
    sockRead_.store(rd);
    sockWrite_.store(wr);
    // A raise that came before the pair existed rings it now.
    if (Raised()) {
      const char b = 1;
      ::send(wr, &b, 1, 0);
    }
  });
  const uintptr_t rd = sockRead_.load();
  return rd == 0 ? static_cast<uintptr_t>(INVALID_SOCKET) : rd;
}

void Waker::ringSocket() {
  if (const uintptr_t wr = sockWrite_.load(); wr != 0) {
    const char b = 1;
    ::send(static_cast<SOCKET>(wr), &b, 1, 0);
  }
}

void Waker::clearSocket() {
  if (const uintptr_t rd = sockRead_.load(); rd != 0) drain(static_cast<SOCKET>(rd));
}

void Waker::closeSocket() {
  if (const uintptr_t rd = sockRead_.exchange(0); rd != 0) ::closesocket(static_cast<SOCKET>(rd));
  if (const uintptr_t wr = sockWrite_.exchange(0); wr != 0) ::closesocket(static_cast<SOCKET>(wr));
}

}  // namespace tb::platform
