// writer: the activity log's output, used only inside logbuf. It owns the
// log file (the store) and writes every entry's file line and console line.
//
// It runs in one of two ways. Inline (as made): each call does its work at
// once on the caller's thread. Threaded (after start): one background thread
// does the file and console writes, so that a slow disk or a standard output
// nobody reads never stalls a thread that logs. The calls then only queue
// their work, in the order the buffer numbered the entries, and the thread
// writes in that order: the lines of each batch to the file first, then to
// the console.
//
// The queue is bounded (kQueueRecords records, kQueueBytes bytes, counting
// what the thread is writing). A record that does not fit is dropped,
// neither its file line nor its console line is written, and it is counted;
// once the thread has caught up, it reports the drops through the report
// function, at most once every kReportEvery. Changes of the store (a new
// file, new limits, closing) are never dropped.
//
// Thread-safety: every method but dropped, takesLines and waitIdle must be
// called with the buffer's lock held; that lock serialises the callers and
// fixes the order. close() releases it while it waits. The thread and the callers share only
// the queue, under the writer's own lock, which is taken after the buffer's.
#ifndef TB_LOGBUF_WRITER_H_
#define TB_LOGBUF_WRITER_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/error.h"
#include "log/console.h"
#include "logbuf/buffer.h"
#include "logbuf/entry.h"

namespace tb::logbuf {

class store;

// At most this many records wait for the thread: about ten seconds of a
// busy server's events (hundreds of transfers a second, a few events each),
// which rides out a disk or a reader that pauses for seconds.
inline constexpr size_t kQueueRecords = 16384;
// At most this many bytes of lines (console lines plus an estimate of the
// file lines) wait: bounds the memory a burst of large events can take to a
// small part of what the sessions themselves hold.
inline constexpr size_t kQueueBytes = 16 << 20;

class writer {
 public:
  // Called on the thread with the number of records dropped since the last
  // report. It may log (its record is queued like any other).
  using Report = std::function<void(uint64_t dropped)>;

  explicit writer(const Options& options);
  // Stops a running thread as close does, waiting at most kCloseGrace.
  ~writer();
  writer(const writer&) = delete;
  writer& operator=(const writer&) = delete;

  // Starts the thread: from now on the work is queued.
  // REQUIRES: not threaded.
  void start(Report report);
  // Whether record takes console lines (threaded, or muted after a stuck
  // close). Thread-safe; without the buffer's lock only a hint.
  bool takesLines() const {
    return threaded_.load(std::memory_order_relaxed) || muted_.load(std::memory_order_relaxed);
  }

  // One entry's output: its file line (file not null, when saving is on)
  // and its console line (line and sink not null). Gives true when the
  // console line is taken care of (queued, or dropped because the queue is
  // full or the console was abandoned at close); false when the caller must
  // write it itself (inline).
  bool record(const Entry* file, const std::string* line, const std::shared_ptr<log::LineHandler>& sink);
  // Makes s the store (closing the one before) and prunes its folder.
  // REQUIRES: s has its first file open.
  void adopt(std::unique_ptr<store> s);
  // Gives the store new limits and prunes at once.
  void limits(std::chrono::nanoseconds max_age, int64_t max_bytes);
  // Closes the store, if any, after what was queued before.
  void closeStore();
  // Closes the store after everything queued and, when threaded, stops the
  // thread: lock (the buffer's) is released while waiting, at most grace,
  // and taken again. Gives the error of closing, or a kTimeout error when
  // the thread did not finish in time; it is then left behind (stuck in a
  // write), and the console lines of later records are dropped. Either way
  // the writer is inline afterwards.
  Error close(std::unique_lock<std::mutex>& lock, std::chrono::nanoseconds grace);

  // Records dropped so far. Thread-safe.
  uint64_t dropped() const;
  // Waits until the thread sleeps with nothing queued, at most limit; true
  // when it does (or there is no thread). For tests; not during close.
  bool waitIdle(std::chrono::nanoseconds limit) const;

 private:
  struct item;
  struct batch;
  struct state;
  // Queues a change of the store; false when inline (the caller applies it).
  bool enqueue(item&& it);
  // Applies a change of the store.
  static void apply(state& s, item& it);
  // The thread: takes the queue in batches, writes them, reports drops.
  static void run(const std::shared_ptr<state>& s);
  static void write(state& s, batch& work);

  const Options options_;
  std::shared_ptr<state> state_;  // shared with the thread
  std::thread thread_;
  std::atomic<bool> threaded_{false};
  std::atomic<uint64_t> dropped_{0};
  bool closing_ = false;           // a close is waiting for the thread
  std::atomic<bool> muted_{false};  // the console was abandoned at close
};

}  // namespace tb::logbuf

#endif  // TB_LOGBUF_WRITER_H_
