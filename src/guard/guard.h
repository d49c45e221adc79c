// Guard: the connection guard in front of every file-server listener.
//
// It admits or refuses each new TCP connection (refuse list, allow list,
// bans, a limit in total and per address, a smaller limit per address on
// connections that have not logged in yet, and a limit on new connections
// per address a minute), keeps the bans that follow
// repeated wrong passwords (with optional escalation for repeat offenders),
// and hands out the upload size limit and the time a connection has to
// log in. One Guard exists per manager; it is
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

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/netaddr.h"
#include "base/timefmt.h"
#include "config/config.h"
#include "guard/adaptive_mutex.h"
#include "log/log.h"
#include "platform/socket.h"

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
enum class Reason {
  kDenied,
  kNotAllowed,
  kBanned,
  kTooMany,
  kTooManyFromAddress,
  kTooManyNotLoggedIn,
  kTooManyNew,
};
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
  // Addresses whose new connections are counted for the rate at once. Each
  // costs a few hundred bytes, so a flood from many addresses holds a few
  // megabytes at most. An address seen while this many others connected
  // within the last minute is not held to the rate: against that many
  // addresses the rate per address is not what stands in the way anyway
  // (the limit in total is).
  static constexpr size_t kMaxRateAddresses = 16384;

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
  std::unique_ptr<GuardListener> Listener(platform::Socket listening, std::string proto);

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
  // The time a new connection has to log in, whatever it sends meanwhile;
  // 0 means no limit. Read by the front ends when a connection arrives.
  std::chrono::seconds LoginGrace() const;

  // Admission of one connection from `ip`: nullopt when admitted (and
  // counted, as not logged in), else the reason. Used by the listener;
  // exposed for it and for tests. REQUIRES: ip is unmapped and has no zone.
  std::optional<Reason> admit(const IPAddr& ip);
  // One admitted connection from `ip` has logged in: it no longer counts
  // against the limit on connections that have not. Conn::LoggedIn calls
  // it once per connection.
  void loggedIn(const IPAddr& ip);
  // Gives back the counts of one admitted connection; `logged_in` says
  // whether loggedIn was called for it.
  void release(const IPAddr& ip, bool logged_in = false);
  // Logs "refused" unless this address and reason were logged in the last
  // minute.
  void refused(std::string_view proto, const IPAddr& ip, Reason reason);

  // Open connections in total and from one address (for tests and status).
  int64_t OpenConnections() const;
  int64_t OpenConnections(const IPAddr& ip) const;
  // Open connections from one address that have not logged in.
  int64_t NotLoggedIn(const IPAddr& ip) const;

  // Entries held in each map, for tests and benchmarks.
  struct Sizes {
    size_t perIP, failures, blocked, history, logged, rate;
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
  // Open connections of one address.
  struct Open {
    int64_t all = 0;
    int64_t notLoggedIn = 0;
  };
  // New connections of one address in the last minute, to the second: one
  // count per second in a ring, so that the memory per address stays the
  // same whatever the limit.
  struct Recent {
    static constexpr int64_t kSlots = 60;
    int64_t newest = 0;  // the latest second counted, since the epoch
    uint32_t total = 0;  // sum of the slots
    std::array<uint32_t, kSlots> slots{};
    // Drops the seconds that are a minute or more before `second`.
    void advance(int64_t second);
    static size_t slotOf(int64_t second) { return static_cast<size_t>(((second % kSlots) + kSlots) % kSlots); }
  };

  Guard(log::Logger log, Clock now);

  void applyLocked(const config::SecurityConfig& settings);
  bool isBlockedLocked(const IPAddr& ip, SysTime t);
  // True when `ip` may open one more connection at t; counts it if so.
  bool takeRateLocked(const IPAddr& ip, SysTime t);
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
  using PerIPMap = std::unordered_map<IPAddr, Open, IPHash>;
  PerIPMap perIP_;
  // Nodes of perIP_ entries that fell to 0, kept for the next new address
  // so that admission and release allocate nothing under the lock; at most
  // kSpareNodes.
  std::vector<PerIPMap::node_type> spare_;
  std::unordered_map<IPAddr, std::vector<SysTime>, IPHash> failures_;
  std::unordered_map<IPAddr, SysTime, IPHash> blocked_;
  std::unordered_map<IPAddr, BanRecord, IPHash> history_;
  std::unordered_map<Refusal, SysTime, RefusalHash> logged_;
  // At most kMaxRateAddresses entries; an address seen while it is full is
  // not held to the rate (see takeRateLocked).
  std::unordered_map<IPAddr, Recent, IPHash> rate_;
  SysTime lastPrune_{};
};

// The escalated ban length in minutes: base × multiplier^(level − 1), never
// above cap when cap > 0, computed without overflow. A multiplier below 2
// gives base.
int64_t EscalatedMinutes(int64_t base, int64_t multiplier, int64_t cap, int64_t level);

}  // namespace tb::guard

#endif  // TB_GUARD_GUARD_H_
