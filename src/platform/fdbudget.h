// The process's descriptor budget.
//
// (On a system whose handles are not small numbers handed out lowest first,
// there is no table to split: every share has room, every handle lies
// within its share, and a failed accept is not for lack of handles.)
//
// One process serves every client, so the file servers share one descriptor
// table with everything else the process does: the administration page,
// configuration saves, the activity log files, webhooks and event commands.
// The table below the soft limit L is split by descriptor number:
//
//   [0, L-K-L/4)        open files of any connection (FdShare::kFile)
//   [L-K-L/4, L-K)      client sockets and each connection's first few open
//                       files as well (FdShare::kConnection)
//   [L-K, L)            kept back for the rest of the process, K = min(64, L/4)
//
// The system hands out the lowest free number, so whether a descriptor
// opened now would stay below a line can be asked (FdRoom) and whether a
// new one did can be checked (FdWithin) without counting anything. Client
// work that would cross its line is refused; the rest of the process may
// use the whole table. So a client holding many files can never keep new
// connections out, and no client can keep the administration page, a
// configuration save or a log rotation from getting its descriptors.
//
// An accept loop whose accept fails with EMFILE or ENFILE would find the
// connection still waiting and spin; ShedWaiting takes it off the queue with
// the help of one reserve descriptor kept for that purpose.
//
// Thread-safety: every function may be called from any thread.
#ifndef TB_PLATFORM_FDBUDGET_H_
#define TB_PLATFORM_FDBUDGET_H_

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "base/netaddr.h"
#include "platform/handle.h"
#include "platform/waker.h"

namespace tb::platform {

enum class FdShare {
  kConnection,  // client sockets and a connection's first few open files
  kFile,        // the further open files of a connection
};

// The text a refusal for lack of descriptors gives to clients and the log.
inline constexpr std::string_view kOutOfFds = "server is out of file descriptors";

// Raises the soft RLIMIT_NOFILE to the hard limit (to the system's ceiling
// when the hard limit is unlimited). Returns the soft limit in force
// afterwards.
Result<uint64_t> RaiseFdLimit();

// Whether a descriptor opened now for the share would lie within it. A
// passing answer is not a promise: threads opening at the same moment may
// each take the last place.
bool FdRoom(FdShare share);
// Whether fd, just opened for the share, lies within it; when not, the
// caller closes it and refuses the work.
bool FdWithin(NativeSocket fd, FdShare share);
// The same for the descriptor behind a waker just made for the share.
bool FdWithin(const Waker& w, FdShare share);

// Keeps the reserve descriptor open while it lives. Every accept loop holds
// one, so that the reserve exists before it is needed and goes with the
// last listener.
class FdReserve {
 public:
  FdReserve();
  ~FdReserve();
  FdReserve(const FdReserve&) = delete;
  FdReserve& operator=(const FdReserve&) = delete;
};

// For an accept on listen_fd that failed with EMFILE or ENFILE: closes the
// reserve, accepts the waiting connection, closes that at once (CloseShed)
// and opens the reserve again. Returns the shed connection's address
// (nullopt for an address that is not IP), or an error when no connection
// was waiting or the reserve is gone (then the caller waits a moment
// before it accepts again). REQUIRES: listen_fd is non-blocking.
Result<std::optional<IPAddr>> ShedWaiting(NativeSocket listen_fd);
// Closes a client socket the process will not serve: what the client has
// already sent is read and dropped first, so that the close is an orderly
// one rather than a reset.
void CloseShed(NativeSocket fd);
// True at most once a minute for the whole process: whether a shed
// connection should be reported now.
bool ShedReportDue();
// Tests only: the next ShedReportDue is true again.
void TEST_ResetShedReports();

}  // namespace tb::platform

#endif  // TB_PLATFORM_FDBUDGET_H_
