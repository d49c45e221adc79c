// Guard: the connection guard in front of every file-server listener.
//
// It admits or refuses each new TCP connection (refuse list, allow list,
// bans, a limit in total and per address), keeps the bans that follow
// repeated wrong passwords (with optional escalation for repeat offenders),
// and hands out the upload size limit. One Guard exists per manager; it is
// shared (std::shared_ptr) by the manager, every wrapped listener and every
// admitted connection, so it lives as long as the last of them.
//
// Thread-safety: every operation may be called from any thread. One lock
// (mu_) guards all state; it is never held while logging or calling out.
//
// An absent guard is a null pointer: callers without a guard treat Blocked
// as false, Blocks as no list, Unblock as false and MaxUpload as 0.
#ifndef TB_GUARD_GUARD_H_
#define TB_GUARD_GUARD_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/fd.h"
#include "base/netaddr.h"
#include "base/timefmt.h"
#include "config/config.h"
#include "guard/adaptive_mutex.h"
#include "log/log.h"

namespace tb::guard {

class GuardListener;

// The clock every decision is taken by.
using Clock = std::function<SysTime()>;

// One current ban, as the administration page lists it.
struct Block {
  std::string Address;  // standard text form (dotted IPv4, shortest IPv6)
  SysTime Until{};      // end of the ban
  int64_t Level = 0;    // escalation level, 1 for a first ban (0 if unknown)
};

// The reasons for refusing a connection, in the order they are checked.
enum class Reason { kDenied, kNotAllowed, kBanned, kTooMany, kTooManyFromAddress };
// "address is on the refuse list", "address is not on the allow list", ...
std::string_view ReasonText(Reason r);

// The address of a peer given as "host:port" text ("192.0.2.7:21",
// "[2001:db8::1]:22", "[fe80::1%eth0]:22"), with an IPv4 address carried in
// IPv6 turned into plain IPv4 and without zone. Empty when the text is not
// an address with a port.
std::optional<IPAddr> ipOf(std::string_view peer);

struct IPHash {
  size_t operator()(const IPAddr& a) const noexcept;
};

class Guard : public std::enable_shared_from_this<Guard> {
 public:
  // A guard with empty state, running by `now` (the system clock when
  // empty), with the settings applied as Configure does.
  static std::shared_ptr<Guard> New(log::Logger log, const config::SecurityConfig& settings, Clock now = {});

  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

  // Replaces the settings. Network texts that do not parse are skipped.
  // MaxLoginFailures 0 ends every ban and forgets all failures and ban
  // memory. Open connections are not looked at again.
  void Configure(const config::SecurityConfig& settings);

  // Wraps a listening TCP socket (taking ownership) so that its Accept only
  // hands out admitted connections. `proto` ("ftp", "ftps", "sftp") names
  // the listener in "refused" events.
  std::unique_ptr<GuardListener> Listener(UniqueFd listening, std::string proto);

  // Records one wrong password of the peer ("host:port"); may start a ban
  // and log "blocked". Unreadable addresses are ignored.
  void LoginFailed(std::string_view peer);
  // True when the peer's ("host:port") address is banned now. False for an
  // unreadable address.
  bool Blocked(std::string_view peer);
  // The current bans, earliest end first, equal ends by address text.
  std::vector<Block> Blocks() const;
  // Lifts the ban of the address (plain IP text, no port); true when it was
  // banned (and "unblocked" is logged). The ban memory stays.
  bool Unblock(std::string_view address);
  // The upload limit in bytes; 0 means no limit.
  int64_t MaxUpload() const;

  // Admission of one connection from `ip`: nullopt when admitted (and
  // counted), else the reason. Used by the listener; exposed for it and
  // for tests. REQUIRES: ip is unmapped and has no zone.
  std::optional<Reason> admit(const IPAddr& ip);
  // Gives back the counts of one admitted connection.
  void release(const IPAddr& ip);
  // Logs "refused" unless this address and reason were logged in the last
  // minute.
  void refused(std::string_view proto, const IPAddr& ip, Reason reason);

  // Open connections in total and from one address (for tests and status).
  int64_t OpenConnections() const;
  int64_t OpenConnections(const IPAddr& ip) const;

  // Entries held in each map, for tests and benchmarks.
  struct Sizes {
    size_t perIP, failures, blocked, history, logged;
  };
  Sizes TEST_Sizes() const;

 private:
  struct BanRecord {
    int64_t level = 0;
    SysTime until{};
  };
  struct Refusal {
    IPAddr ip;
    Reason reason;
    friend bool operator==(const Refusal& a, const Refusal& b) { return a.reason == b.reason && a.ip == b.ip; }
  };
  struct RefusalHash {
    size_t operator()(const Refusal& r) const noexcept { return IPHash{}(r.ip) * 31 + static_cast<size_t>(r.reason); }
  };
  struct Ban {
    int64_t level = 0;
    int64_t minutes = 0;
  };

  Guard(log::Logger log, Clock now);

  void applyLocked(const config::SecurityConfig& settings);
  bool isBlockedLocked(const IPAddr& ip, SysTime t);
  Ban banLengthLocked(const IPAddr& ip, SysTime t) const;
  void pruneLocked(SysTime t);

  // Constant after construction.
  const log::Logger log_;
  const Clock now_;

  // Spins briefly before sleeping: every accept and every close takes it
  // for a few map look-ups.
  mutable AdaptiveMutex mu_;
  // All below guarded by mu_.
  config::SecurityConfig cfg_;
  std::vector<config::Network> allow_;
  std::vector<config::Network> deny_;
  int64_t total_ = 0;
  using PerIPMap = std::unordered_map<IPAddr, int64_t, IPHash>;
  PerIPMap perIP_;
  // Nodes of perIP_ entries that fell to 0, kept for the next new address
  // so that admission and release allocate nothing under the lock; at most
  // kSpareNodes.
  std::vector<PerIPMap::node_type> spare_;
  std::unordered_map<IPAddr, std::vector<SysTime>, IPHash> failures_;
  std::unordered_map<IPAddr, SysTime, IPHash> blocked_;
  std::unordered_map<IPAddr, BanRecord, IPHash> history_;
  std::unordered_map<Refusal, SysTime, RefusalHash> logged_;
  SysTime lastPrune_{};
};

// The escalated ban length in minutes: base × multiplier^(level − 1), never
// above cap when cap > 0, computed without overflow. A multiplier below 2
// gives base.
int64_t EscalatedMinutes(int64_t base, int64_t multiplier, int64_t cap, int64_t level);

}  // namespace tb::guard

#endif  // TB_GUARD_GUARD_H_
