// Deliveries: the counts of webhook posts and event command runs by
// outcome, as the dispatcher and the runner keep them.
#ifndef TB_HOOKS_DELIVERIES_H_
#define TB_HOOKS_DELIVERIES_H_

#include <cstdint>

namespace tb::hooks {

// How many deliveries ended each way since the dispatcher or runner was
// made: OK (a 2xx answer, or a command that exited 0), Failed (after the
// last attempt, or a command that could not start, failed or was killed)
// and Dropped (a full queue).
struct Deliveries {
  uint64_t OK = 0;
  uint64_t Failed = 0;
  uint64_t Dropped = 0;
};

}  // namespace tb::hooks

#endif  // TB_HOOKS_DELIVERIES_H_
