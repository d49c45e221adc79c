// Refusals: a process-wide count of the connections refused before they
// were served, by reason. The listeners and servers count each refusal here
// whether or not it is also logged (the log is rate-limited); the metrics
// page reads the counts.
//
// Thread-safety: every function may be called from any thread.
#ifndef TB_BASE_REFUSALS_H_
#define TB_BASE_REFUSALS_H_

#include <cstdint>
#include <string_view>

namespace tb {

// The guard's reasons first, in its order, then the resource refusals.
enum class Refusal {
  kDenied,
  kNotAllowed,
  kBanned,
  kTooMany,
  kTooManyFromAddress,
  kTooManyNotLoggedIn,
  kTooManyNew,
  kOutOfFds,
  kNoThread,
};
inline constexpr int kRefusalKinds = 9;

// "denied", "not_allowed", "banned", "too_many", "too_many_from_address",
// "too_many_not_logged_in", "too_many_new", "out_of_descriptors",
// "no_thread".
std::string_view RefusalLabel(Refusal r);

void CountRefusal(Refusal r);
// The refusals of that kind since the program started.
uint64_t RefusalCount(Refusal r);

}  // namespace tb

#endif  // TB_BASE_REFUSALS_H_
