// The program's own process figures as the system reports them: memory,
// open handles, threads, CPU time and start time.
#ifndef TB_PLATFORM_PROCSTATS_H_
#define TB_PLATFORM_PROCSTATS_H_

#include <cstdint>

namespace tb::platform {

// A figure the system did not give is negative.
struct ProcStats {
  int64_t ResidentBytes = -1;
  int64_t VirtualBytes = -1;
  int64_t OpenFds = -1;
  int64_t MaxFds = -1;  // the soft limit; negative when unlimited or unknown
  int64_t Threads = -1;
  double CPUSeconds = -1;      // user and system time together
  double StartTimeUnix = -1;   // seconds since 1970-01-01 UTC
};

ProcStats ReadProcStats();

}  // namespace tb::platform

#endif  // TB_PLATFORM_PROCSTATS_H_
