// Memory policy of the process: when the memory that finished connections
// freed goes back to the system.
//
// Every connection runs on threads of its own, and the C library's malloc
// serves busy threads from separate arenas. What a burst of connections
// allocated stays resident in those arenas after they end, free but not
// returned. A Reclaimer hands it back once the connection threads have
// been quiet for a moment.
//
// The allocator itself is the system's: the program hands a Reclaimer the
// call that returns free memory (platform/memory.h), so this policy calls
// nothing of the system's.
//
// Thread-safety: ThreadBegins and ThreadEnds may be called from any thread;
// a Reclaimer is created and destroyed by one thread.
#ifndef TB_BASE_MEMORY_H_
#define TB_BASE_MEMORY_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace tb::memory {

// Every thread platform::Thread::Start runs reports its start and its end
// here.
void ThreadBegins();
void ThreadEnds();

// Calls `reclaim` on a thread of its own once a connection thread has ended
// and then a span of `quiet` has passed in which no connection thread began
// or ended (so between one and two `quiet` after the last): after the last
// session leaves, and after a burst of transfers on sessions that stay.
// At most one Reclaimer hears the threads at a time (the newest).
class Reclaimer {
 public:
  Reclaimer(std::chrono::milliseconds quiet, std::function<void()> reclaim);
  // Stops listening and waits for a reclaim under way to finish.
  ~Reclaimer();
  Reclaimer(const Reclaimer&) = delete;
  Reclaimer& operator=(const Reclaimer&) = delete;

  // A connection thread began (ended = false) or ended.
  void Note(bool ended);

 private:
  void Loop();

  const std::chrono::milliseconds quiet_;
  const std::function<void()> reclaim_;
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t events_ = 0;      // guarded by mu_
  bool ended_ = false;       // guarded by mu_: a thread ended since the last reclaim
  bool stop_ = false;        // guarded by mu_
  std::thread worker_;
};

}  // namespace tb::memory

#endif  // TB_BASE_MEMORY_H_
