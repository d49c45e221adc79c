// Process figures from the process's own handle (Windows).
#include "platform/procstats.h"

#include "platform/win32/win.h"

#include <psapi.h>
#include <tlhelp32.h>

namespace tb::platform {

namespace {

// 100-nanosecond intervals of a FILETIME.
uint64_t ticks(const FILETIME& t) { return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime; }

// Counts this process's threads by walking a snapshot of every thread in the system; returns -1
// when no snapshot can be taken.
int64_t threadCount() {
  HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return -1;
  const DWORD self = ::GetCurrentProcessId();
  int64_t n = 0;
  THREADENTRY32 te{};
  te.dwSize = sizeof te;
  for (BOOL ok = ::Thread32First(snap, &te); ok; ok = ::Thread32Next(snap, &te)) {
    if (te.th32OwnerProcessID == self) ++n;
  }
  ::CloseHandle(snap);
  return n;
}

}  // namespace

// A figure whose system call fails stays as ProcStats was initialized.
ProcStats ReadProcStats() {
  ProcStats ps;
  HANDLE self = ::GetCurrentProcess();
  FILETIME created{}, exited{}, kernel{}, user{};
  if (::GetProcessTimes(self, &created, &exited, &kernel, &user)) {
    // Kernel and user time are in 100 ns ticks, so 25,000,000 ticks together give 2.5 CPU seconds.
    ps.CPUSeconds = static_cast<double>(ticks(kernel) + ticks(user)) / 1e7;
    // FILETIME counts from 1601-01-01; 11644473600 seconds lie before 1970.
    ps.StartTimeUnix = static_cast<double>(ticks(created)) / 1e7 - 11644473600.0;
  }
  PROCESS_MEMORY_COUNTERS pmc{};
  if (::K32GetProcessMemoryInfo(self, &pmc, sizeof pmc)) {
    ps.ResidentBytes = static_cast<int64_t>(pmc.WorkingSetSize);
    // VirtualBytes reports the committed private bytes, not the reserved address space.
    ps.VirtualBytes = static_cast<int64_t>(pmc.PagefileUsage);
  }
  DWORD handles = 0;
  if (::GetProcessHandleCount(self, &handles)) ps.OpenFds = handles;
  ps.Threads = threadCount();
  return ps;
}

}  // namespace tb::platform
