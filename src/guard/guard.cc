// The guard's decisions: settings, admission, bans and their escalation,
// pruning of expired state.
#include "guard/guard.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "base/refusals.h"
#include "guard/listener.h"
#include "log/events.h"

namespace tb::guard {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Failures older than this are forgotten.
constexpr auto kFailureWindow = minutes(10);
// Expired state is swept at most this often; a refusal is logged at most
// this often per address and reason.
constexpr auto kPruneEvery = seconds(60);
constexpr auto kRefusalEvery = seconds(60);

// Bytes in one MB as MaxUpload counts it, 1024 × 1024.
constexpr int64_t kMiB = 1048576;

// Nodes of the per-address map kept for reuse: enough for the addresses
// that connect and leave at the same time.
constexpr size_t kSpareNodes = 16;

// t + amount × unit, saturating at the largest time instead of wrapping.
SysTime AddSaturating(SysTime t, int64_t amount, int64_t unit_ns) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // A zero or negative amount leaves t unchanged, so MemoryHours 0 adds no ban memory.
  if (amount <= 0) return t;
  int64_t ns = 0;
  int64_t sum = 0;
  // Either the product or the sum can overflow; both clamp to the largest time. Example: amount 2
  // with kHourNs adds 7,200,000,000,000 ns.
  if (__builtin_mul_overflow(amount, unit_ns, &ns) || __builtin_add_overflow(t.time_since_epoch().count(), ns, &sum)) {
    return SysTime(nanoseconds(kMax));
  }
  return SysTime(nanoseconds(sum));
}

// Units for AddSaturating: ban lengths are in minutes and ban memory in hours.
constexpr int64_t kMinuteNs = 60LL * 1000 * 1000 * 1000;
constexpr int64_t kHourNs = 60 * kMinuteNs;

}  // namespace

std::string_view ReasonText(Reason r) {
  switch (r) {
    case Reason::kDenied:
      return "address is on the refuse list";
    case Reason::kNotAllowed:
      return "address is not on the allow list";
    case Reason::kBanned:
      return "address is blocked after wrong passwords";
    case Reason::kTooMany:
      return "too many connections";
    case Reason::kTooManyFromAddress:
      return "too many connections from this address";
    case Reason::kTooManyNotLoggedIn:
      return "too many connections from this address that have not logged in";
    case Reason::kTooManyNew:
      return "too many new connections from this address";
  }
  // Reached only for a value outside the enumerators.
  return "refused";
}

size_t IPHash::operator()(const IPAddr& a) const noexcept {
  // FNV-1a over the address bytes that matter.
  uint64_t h = a.is4 ? 0xcbf29ce484222325ULL : 0x84222325cbf29ce4ULL;
  // Only the first 4 bytes are used for IPv4, and each family starts from its own value, so equal
  // leading bytes of an IPv4 and an IPv6 address hash apart.
  const size_t n = a.is4 ? 4 : 16;
  for (size_t i = 0; i < n; ++i) {
    h ^= a.bytes[i];
    h *= 0x100000001b3ULL;
  }
  return static_cast<size_t>(h);
}

std::optional<IPAddr> ipOf(std::string_view peer) {
  // Bounded: no address with a port is longer than this.
  if (peer.empty() || peer.size() > 128) return std::nullopt;
  const auto hp = SplitHostPort(peer);
  if (!hp) return std::nullopt;
  const std::string_view host = hp->host;
  auto ip = IPAddr::Parse(host, /*allow_zone=*/true);
  if (!ip) return std::nullopt;
  IPAddr out = ip->Unmap();
  out.zone.clear();
  return out;
}

int64_t EscalatedMinutes(int64_t base, int64_t multiplier, int64_t cap, int64_t level) {
  int64_t d = base;
  // A multiplier of 0 or 1 cannot lengthen a ban, and level 1 or below never enters the loop; both
  // give base.
  if (multiplier < 2) return d;
  // Example: base 10, multiplier 3, cap 60, level 4: the first step gives 30; at the next, 60 / 3
  // = 20 is below 30, so d becomes 60 and the loop stops.
  for (int64_t k = level; k > 1 && d < cap; --k) {
    // Multiplying only while the product stays at or below cap keeps every
    // intermediate value in range.
    if (cap / multiplier < d) {
      d = cap;
      break;
    }
    d *= multiplier;
  }
  if (cap > 0 && d > cap) d = cap;
  return d;
}

// An empty clock falls back to tb::Now. Reserving the spare nodes here means release's push_back
// never allocates under the lock.
Guard::Guard(log::Logger log, Clock now) : log_(std::move(log)), now_(now ? std::move(now) : Clock(&tb::Now)) {
  spare_.reserve(kSpareNodes);
}

// Construction goes through a shared_ptr because Listener calls shared_from_this, which needs the
// guard owned that way from the start.
std::shared_ptr<Guard> Guard::New(log::Logger log, const config::SecurityConfig& settings, Clock now) {
  std::shared_ptr<Guard> g(new Guard(std::move(log), std::move(now)));
  g->Configure(settings);
  return g;
}

void Guard::Configure(const config::SecurityConfig& settings) {
  std::lock_guard lock(mu_);
  applyLocked(settings);
}

void Guard::applyLocked(const config::SecurityConfig& settings) {
  auto parse = [](const std::vector<std::string>& texts) {
    std::vector<config::Network> out;
    out.reserve(texts.size());
    for (const auto& t : texts) {
      auto n = config::ParseNetwork(t);
      if (n.ok()) out.push_back(*n);
    }
    return out;
  };
  // Both lists are parsed before any member changes, so the settings and the parsed networks are
  // replaced together under the lock.
  auto allow = parse(settings.Allow);
  auto deny = parse(settings.Deny);
  cfg_ = settings;
  allow_ = std::move(allow);
  deny_ = std::move(deny);
  // With wrong-password bans off, the maps are emptied so that no earlier ban keeps refusing or
  // escalates later.
  if (cfg_.MaxLoginFailures == 0) {
    failures_.clear();
    blocked_.clear();
    history_.clear();
  }
}

// The listener holds a shared reference, keeping the guard alive for as long as it accepts.
std::unique_ptr<GuardListener> Guard::Listener(platform::Socket listening, std::string proto) {
  return std::make_unique<GuardListener>(std::move(listening), shared_from_this(), std::move(proto), log_);
}

namespace {
bool Contains(const std::vector<config::Network>& nets, const IPAddr& ip) {
  for (const auto& n : nets) {
    if (n.Contains(ip)) return true;
  }
  return false;
}
}  // namespace

std::optional<Reason> Guard::admit(const IPAddr& ip) {
  // The clock is read before the lock is taken, keeping the call out of the critical section.
  const SysTime t = now_();
  std::lock_guard lock(mu_);
  pruneLocked(t);
  // The refuse list is checked first: an address on both lists is refused as kDenied.
  if (Contains(deny_, ip)) return Reason::kDenied;
  if (!allow_.empty() && !Contains(allow_, ip)) return Reason::kNotAllowed;
  if (isBlockedLocked(ip, t)) return Reason::kBanned;
  if (cfg_.MaxConnections > 0 && total_ >= cfg_.MaxConnections) return Reason::kTooMany;
  auto it = perIP_.find(ip);
  if (cfg_.MaxConnectionsPerIP > 0 && it != perIP_.end() && it->second.all >= cfg_.MaxConnectionsPerIP) {
    return Reason::kTooManyFromAddress;
  }
  const int64_t maxNotLoggedIn = cfg_.MaxUnauthenticated();
  if (maxNotLoggedIn > 0 && it != perIP_.end() && it->second.notLoggedIn >= maxNotLoggedIn) {
    return Reason::kTooManyNotLoggedIn;
  }
  // Last, so that only admitted connections count toward the rate.
  if (!takeRateLocked(ip, t)) return Reason::kTooManyNew;
  // Counts change only after every check has passed; a new connection starts counted as not logged
  // in, as Open{1, 1} shows for a fresh address.
  ++total_;
  if (it != perIP_.end()) {
    ++it->second.all;
    ++it->second.notLoggedIn;
  } else if (!spare_.empty()) {
    PerIPMap::node_type node = std::move(spare_.back());
    spare_.pop_back();
    node.key() = ip;
    node.mapped() = Open{1, 1};
    perIP_.insert(std::move(node));
  } else {
    perIP_.emplace(ip, Open{1, 1});
  }
  return std::nullopt;
}

void Guard::Recent::advance(int64_t second) {
  // A clock that went back counts into the newest second.
  if (second <= newest) return;
  // A gap of 60 seconds or more empties the whole ring. Otherwise each skipped second's slot is
  // taken from the total and zeroed. Example: newest 100 and second 103 clear the slots of 101,
  // 102 and 103.
  if (second - newest >= kSlots) {
    slots.fill(0);
    total = 0;
  } else {
    for (int64_t s = newest + 1; s <= second; ++s) {
      uint32_t& slot = slots[slotOf(s)];
      total -= slot;
      slot = 0;
    }
  }
  newest = second;
}

bool Guard::takeRateLocked(const IPAddr& ip, SysTime t) {
  const int64_t limit = cfg_.MaxConnectionRate();
  // A limit of 0 or below turns the rate check off.
  if (limit <= 0) return true;
  const int64_t second = std::chrono::floor<seconds>(t.time_since_epoch()).count();
  auto it = rate_.find(ip);
  if (it == rate_.end()) {
    if (rate_.size() >= kMaxRateAddresses) return true;
    it = rate_.emplace(ip, Recent{}).first;
    // A new entry starts at the current second, so advance has nothing to clear.
    it->second.newest = second;
  }
  Recent& r = it->second;
  r.advance(second);
  // Example: with limit 5 and five admissions in the last minute, the sixth is refused. A refused
  // attempt is not counted, so retrying does not lengthen the wait.
  if (static_cast<int64_t>(r.total) >= limit) return false;
  ++r.slots[Recent::slotOf(r.newest)];
  ++r.total;
  return true;
}

void Guard::loggedIn(const IPAddr& ip) {
  std::lock_guard lock(mu_);
  auto it = perIP_.find(ip);
  // The count never drops below zero.
  if (it != perIP_.end() && it->second.notLoggedIn > 0) --it->second.notLoggedIn;
}

void Guard::release(const IPAddr& ip, bool logged_in) {
  std::lock_guard lock(mu_);
  // Every release must match one successful admit, or the total drifts.
  --total_;
  auto it = perIP_.find(ip);
  if (it == perIP_.end()) return;
  // A connection that logged in was already taken off notLoggedIn by loggedIn, so only one that
  // did not is subtracted here.
  if (!logged_in && it->second.notLoggedIn > 0) --it->second.notLoggedIn;
  if (--it->second.all > 0) return;
  // When the last connection of an address closes, its node is kept for reuse while fewer than
  // kSpareNodes are held.
  if (spare_.size() < kSpareNodes) {
    spare_.push_back(perIP_.extract(it));
  } else {
    perIP_.erase(it);
  }
}

void Guard::refused(std::string_view proto, const IPAddr& ip, Reason reason) {
  // The guard's reasons lead the process-wide list, in the same order.
  tb::CountRefusal(static_cast<tb::Refusal>(static_cast<int>(reason)));
  const SysTime t = now_();
  {
    std::lock_guard lock(mu_);
    Refusal key{ip, reason};
    auto it = logged_.find(key);
    // Example: kTooMany refusals of one address at 0 s and 30 s are logged once, and another at 61
    // s is logged again; other reasons have their own entries.
    if (it != logged_.end() && t - it->second < kRefusalEvery) return;
    logged_[key] = t;
  }
  log_.Log(log::events::kRefused, {log::Str("proto", std::string(proto)), log::Str("remote", ip.String()),
                        log::Str("reason", std::string(ReasonText(reason)))});
}

bool Guard::isBlockedLocked(const IPAddr& ip, SysTime t) {
  auto it = blocked_.find(ip);
  if (it == blocked_.end()) return false;
  if (t < it->second) return true;
  // An expired ban is erased on first look, before the periodic sweep reaches it.
  blocked_.erase(it);
  return false;
}

Guard::Ban Guard::banLengthLocked(const IPAddr& ip, SysTime t) const {
  Ban b;
  b.level = 1;
  auto it = history_.find(ip);
  // An earlier ban still counts while now is before its end plus MemoryHours, and the new level is
  // one above it. Example: a level-2 ban that ended 2 hours ago, with MemoryHours 24, gives level
  // 3.
  if (it != history_.end() && t < AddSaturating(it->second.until, cfg_.BanEscalation.MemoryHours, kHourNs)) {
    b.level = it->second.level + 1;
  }
  b.minutes = EscalatedMinutes(cfg_.BanMinutes, cfg_.BanEscalation.Multiplier, cfg_.BanEscalation.MaxMinutes, b.level);
  return b;
}

void Guard::pruneLocked(SysTime t) {
  // Sweeps at most once per kPruneEvery. Between sweeps expired entries remain, so every lookup
  // checks expiry itself.
  if (t - lastPrune_ < kPruneEvery) return;
  lastPrune_ = t;
  std::erase_if(blocked_, [&](const auto& kv) { return !(kv.second > t); });
  std::erase_if(history_, [&](const auto& kv) {
    return !(t < AddSaturating(kv.second.until, cfg_.BanEscalation.MemoryHours, kHourNs));
  });
  // An address's failures are dropped once its newest one is ten minutes old or older.
  std::erase_if(failures_, [&](const auto& kv) { return kv.second.empty() || t - kv.second.back() >= kFailureWindow; });
  std::erase_if(logged_, [&](const auto& kv) { return t - kv.second >= kRefusalEvery; });
  const int64_t second = std::chrono::floor<seconds>(t.time_since_epoch()).count();
  // An entry whose newest second is 60 or more back has nothing left in its ring.
  std::erase_if(rate_, [&](const auto& kv) { return second - kv.second.newest >= Recent::kSlots; });
}

void Guard::LoginFailed(std::string_view peer) {
  auto ip = ipOf(peer);
  if (!ip) return;
  Ban ban;
  const SysTime t = now_();
  {
    std::lock_guard lock(mu_);
    // Read under the lock because Configure may change it at the same time.
    if (cfg_.MaxLoginFailures <= 0) return;
    auto& times = failures_[*ip];
    // Failures older than the window are dropped before counting. Example: with MaxLoginFailures
    // 3, failures at 0, 4 and 9 minutes start a ban; at 0, 4 and 11 minutes the first has aged
    // out, leaving two.
    std::erase_if(times, [&](SysTime f) { return !(t - f < kFailureWindow); });
    times.push_back(t);
    if (static_cast<int64_t>(times.size()) < cfg_.MaxLoginFailures) return;
    // The count starts again after a ban, so the next ban needs a full set of new failures.
    failures_.erase(*ip);
    ban = banLengthLocked(*ip, t);
    const SysTime until = AddSaturating(t, ban.minutes, kMinuteNs);
    blocked_[*ip] = until;
    // The level and end are remembered so that a later ban within MemoryHours escalates.
    history_[*ip] = BanRecord{ban.level, until};
  }
  log_.Log(log::events::kBlocked, {log::Str("remote", ip->String()), log::Int("minutes", ban.minutes),
                        log::Int("level", ban.level), log::Str("reason", "too many wrong passwords")});
}

bool Guard::Blocked(std::string_view peer) {
  auto ip = ipOf(peer);
  if (!ip) return false;
  const SysTime t = now_();
  std::lock_guard lock(mu_);
  return isBlockedLocked(*ip, t);
}

std::vector<Block> Guard::Blocks() const {
  std::vector<Block> out;
  {
    const SysTime t = now_();
    std::lock_guard lock(mu_);
    out.reserve(blocked_.size());
    for (const auto& [ip, until] : blocked_) {
      // Bans that ran out but were not yet swept are left out.
      if (!(until > t)) continue;
      Block b;
      b.Address = ip.String();
      b.Until = until;
      auto h = history_.find(ip);
      // Level 0 when no history entry exists for the address.
      b.Level = h == history_.end() ? 0 : h->second.level;
      out.push_back(std::move(b));
    }
  }
  // Sorting happens after the lock is released, keeping the critical section short.
  std::sort(out.begin(), out.end(), [](const Block& a, const Block& b) {
    if (a.Until != b.Until) return a.Until < b.Until;
    return a.Address < b.Address;
  });
  return out;
}

bool Guard::Unblock(std::string_view address) {
  // The text has no port, so it is parsed directly rather than through ipOf, then normalized the
  // same way.
  auto parsed = IPAddr::Parse(address, /*allow_zone=*/true);
  if (!parsed) return false;
  IPAddr ip = parsed->Unmap();
  ip.zone.clear();
  bool was = false;
  const SysTime t = now_();
  {
    std::lock_guard lock(mu_);
    // A ban that has run out but was not yet swept is not a ban any more.
    auto it = blocked_.find(ip);
    if (it != blocked_.end()) {
      was = t < it->second;
      blocked_.erase(it);
    }
    // Pending failures are forgotten too, so the next wrong password starts a new count. The
    // history stays, so a later ban still escalates.
    failures_.erase(ip);
  }
  if (!was) return false;
  log_.Log(log::events::kUnblocked, {log::Str("remote", ip.String())});
  return true;
}

int64_t Guard::MaxUpload() const {
  std::lock_guard lock(mu_);
  if (cfg_.MaxUploadMB <= 0) return 0;
  // A value above the largest int64 divided by kMiB would overflow when multiplied, so it clamps
  // to the largest int64.
  if (cfg_.MaxUploadMB > std::numeric_limits<int64_t>::max() / kMiB) return std::numeric_limits<int64_t>::max();
  return cfg_.MaxUploadMB * kMiB;
}

std::chrono::seconds Guard::LoginGrace() const {
  std::lock_guard lock(mu_);
  // A negative grace reads as 0, which means no limit.
  return seconds(std::max<int64_t>(0, cfg_.LoginGrace()));
}

int64_t Guard::OpenConnections() const {
  std::lock_guard lock(mu_);
  return total_;
}

int64_t Guard::OpenConnections(const IPAddr& ip) const {
  std::lock_guard lock(mu_);
  auto it = perIP_.find(ip);
  return it == perIP_.end() ? 0 : it->second.all;
}

int64_t Guard::NotLoggedIn(const IPAddr& ip) const {
  std::lock_guard lock(mu_);
  auto it = perIP_.find(ip);
  return it == perIP_.end() ? 0 : it->second.notLoggedIn;
}

Guard::Sizes Guard::TEST_Sizes() const {
  std::lock_guard lock(mu_);
  return Sizes{perIP_.size(), failures_.size(), blocked_.size(), history_.size(), logged_.size(), rate_.size()};
}

}  // namespace tb::guard
