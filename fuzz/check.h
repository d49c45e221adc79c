// FUZZ_CHECK: an invariant of a fuzz target. A broken one prints what was
// expected and aborts, which libFuzzer and the replay driver both report as
// a failure with the input that caused it.
#ifndef TB_FUZZ_CHECK_H_
#define TB_FUZZ_CHECK_H_

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(cond, what)                                                     \
  do {                                                                             \
    if (!(cond)) {                                                                 \
      std::fprintf(stderr, "%s:%d: invariant broken: %s (%s)\n", __FILE__, __LINE__, \
                   #cond, what);                                                   \
      std::abort();                                                                \
    }                                                                              \
  } while (0)

#endif  // TB_FUZZ_CHECK_H_
