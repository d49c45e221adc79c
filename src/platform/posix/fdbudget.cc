#include "platform/fdbudget.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <mutex>


namespace tb::platform {
namespace {

// The numbers kept back for the rest of the process: the administration
// page's connections, a configuration save (temporary file and folder),
// the log file and its rotation, webhook sockets and the pipes of running
// event commands, with room to spare.
constexpr int64_t kKeptBack = 64;
// Bytes read and dropped from a socket before it is shed.
constexpr size_t kShedDrain = 64 * 1024;

// The system's ceiling on descriptors per process (fs.nr_open); used when
// the hard limit is unlimited, which setrlimit does not take for NOFILE.
rlim_t systemCeiling() {
  constexpr rlim_t kFallback = 1 << 20;
  const int fd = ::open("/proc/sys/fs/nr_open", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return kFallback;
  char buf[32];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return kFallback;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(buf, buf + n, v);
  return ec == std::errc() && v > 0 ? static_cast<rlim_t>(v) : kFallback;
}

int64_t softLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur > INT_MAX) {
    return INT_MAX;
  }
  return static_cast<int64_t>(rl.rlim_cur);
}

// The first number the share may not use.
int64_t line(FdShare share) {
  const int64_t limit = softLimit();
  const int64_t connections = limit - std::min(kKeptBack, limit / 4);
  return share == FdShare::kConnection ? connections : connections - limit / 4;
}

// The reserve descriptor (-1 while closed) and its holders. Changed only
// under reserveMu; the descriptor is read without it by lowestFree, for
// which any open descriptor will do.
std::mutex reserveMu;
std::atomic<int> reserveFd{-1};
int reserveHolders = 0;  // guarded by reserveMu

int openReserve() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

// The number the next descriptor would get, or -1 when the table is full.
int lowestFree() {
  int fd = -1;
  if (const int r = reserveFd.load(); r >= 0) fd = ::fcntl(r, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) fd = openReserve();
  if (fd < 0) return -1;
  ::close(fd);
  return fd;
}

bool waiting(int listen_fd) {
  pollfd p{listen_fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

}  // namespace

Result<uint64_t> RaiseFdLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return Error::FromErrno(errno, "reading the descriptor limit");
  const rlim_t want = rl.rlim_max == RLIM_INFINITY ? systemCeiling() : rl.rlim_max;
  if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < want) {
    const rlimit up{want, rl.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &up) != 0) return Error::FromErrno(errno, "raising the descriptor limit");
    rl.rlim_cur = want;
  }
  return static_cast<uint64_t>(rl.rlim_cur);
}

bool FdWithin(NativeSocket fd, FdShare share) { return fd >= 0 && fd < line(share); }

bool FdWithin(const Waker& w, FdShare share) { return FdWithin(w.native(), share); }

bool FdRoom(FdShare share) { return FdWithin(lowestFree(), share); }

FdReserve::FdReserve() {
  std::lock_guard<std::mutex> lock(reserveMu);
  ++reserveHolders;
  if (reserveFd.load() < 0) reserveFd.store(openReserve());
}

FdReserve::~FdReserve() {
  std::lock_guard<std::mutex> lock(reserveMu);
  if (--reserveHolders > 0) return;
  if (const int r = reserveFd.exchange(-1); r >= 0) ::close(r);
}

Result<std::optional<IPAddr>> ShedWaiting(NativeSocket listen_fd) {
  std::lock_guard<std::mutex> lock(reserveMu);
  // accept reports a full table before it looks at the queue: only take a
  // connection that is there, so that this never waits.
  if (!waiting(listen_fd)) return Error::New(ErrorKind::kTimeout, "accept: no connection waiting");
  const int r = reserveFd.exchange(-1);
  if (r < 0) {
    // Lost earlier to a full table: take it back if a place came free.
    if (reserveHolders > 0) reserveFd.store(openReserve());
    return Error::FromErrno(EMFILE, "accept: no reserve descriptor");
  }
  ::close(r);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  const int c = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
  const int err = errno;
  std::optional<IPAddr> peer;
  if (c >= 0) {
    if (ss.ss_family == AF_INET || ss.ss_family == AF_INET6) {
      IPAddr ip;
      ip.is4 = ss.ss_family == AF_INET;
      if (ip.is4) {
        std::memcpy(ip.bytes.data(), &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr, 4);
      } else {
        std::memcpy(ip.bytes.data(), &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr, 16);
      }
      peer = ip.Unmap();
    }
    CloseShed(c);
  }
  reserveFd.store(openReserve());
  if (c < 0) return Error::FromErrno(err, "accept");
  return peer;
}

void CloseShed(NativeSocket fd) {
  if (fd < 0) return;
  char buf[4096];
  for (size_t drained = 0; drained < kShedDrain;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) break;
    drained += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

}  // namespace tb::platform
