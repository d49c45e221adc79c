#include "logbuf/writer.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "logbuf/store.h"

namespace tb::logbuf {

// One piece of queued work: an entry's lines, or a change of the store.
struct writer::item {
  enum class Kind : uint8_t { kRecord, kAdopt, kLimits, kClose };
  Kind kind = Kind::kRecord;
  bool to_file = false;                 // kRecord: write entry to the file
  Entry entry;                          // kRecord with to_file
  log::LineHandler* sink = nullptr;     // kRecord: where the line goes; null: no line
  size_t line_begin = 0, line_end = 0;  // the line within batch::lines
  std::unique_ptr<store> next;          // kAdopt
  std::chrono::nanoseconds max_age{0};  // kLimits
  int64_t max_bytes = 0;                // kLimits
};

// Work in queue order. The queue and the batch being written swap, so their
// memory is reused from one batch to the next.
struct writer::batch {
  std::vector<item> items;
  std::string lines;  // the console lines of the items, back to back
  std::vector<std::shared_ptr<log::LineHandler>> sinks;  // keep the items' sinks alive
  size_t records = 0, bytes = 0;

  void clear() {
    items.clear();
    lines.clear();
    if (lines.capacity() > (1 << 20)) std::string().swap(lines);
    sinks.clear();
    records = bytes = 0;
  }
};

struct writer::state {
  explicit state(const Options& o) : options(o) {}

  const Options options;
  Report report;  // set before the thread starts
  // The log file: used by the thread while it runs, by the callers (under
  // the buffer's lock) otherwise.
  std::unique_ptr<store> file;
  std::optional<SysTime> last_report;  // the thread's

  std::mutex mu;
  std::condition_variable wake;   // the thread waits here for work
  std::condition_variable changed;  // the thread went to sleep or ended
  batch queue;                    // guarded by mu
  size_t records = 0, bytes = 0;  // guarded by mu: queued or being written
  uint64_t unreported = 0;        // guarded by mu: dropped since the last report
  bool waiting = false;           // guarded by mu: the thread sleeps on wake
  bool stopping = false;          // guarded by mu: end once the queue is empty
  bool finished = false;          // guarded by mu: the thread has ended
  Error close_err;                // guarded by mu: of the last queued close
};

namespace {

// What one record adds to the queue's bytes: its console line, and about
// the size of its file line.
size_t approxBytes(const Entry* file, const std::string* line) {
  size_t n = line != nullptr ? line->size() : 0;
  if (file != nullptr) {
    n += 96 + file->Event.size();
    for (const auto& a : file->Attrs) n += 24 + a.key.size() + a.value.str().size();
  }
  return n;
}

}  // namespace

writer::writer(const Options& options) : options_(options), state_(std::make_shared<state>(options)) {}

writer::~writer() {
  if (!threaded_) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    // The thread's report let go of the last reference to the buffer: it
    // cannot wait for itself. It ends on its own once the queue is empty.
    {
      std::lock_guard l(state_->mu);
      state_->stopping = true;
    }
    thread_.detach();
    return;
  }
  std::mutex m;
  std::unique_lock lock(m);
  (void)close(lock, kCloseGrace);
}

void writer::start(Report report) {
  if (threaded_ || muted_) return;
  state_->report = std::move(report);
  threaded_ = true;
  thread_ = std::thread([s = state_] { run(s); });
}

uint64_t writer::dropped() const { return dropped_.load(std::memory_order_relaxed); }

bool writer::waitIdle(std::chrono::nanoseconds limit) const {
  const std::shared_ptr<state> s = state_;
  std::unique_lock l(s->mu);
  return s->changed.wait_for(l, limit, [&] {
    return !threaded_ || s->finished || (s->waiting && s->queue.items.empty());
  });
}

bool writer::record(const Entry* file, const std::string* line, const std::shared_ptr<log::LineHandler>& sink) {
  if (sink == nullptr) line = nullptr;
  if (file == nullptr && line == nullptr) return false;
  state& s = *state_;
  if (threaded_) {
    const size_t bytes = approxBytes(file, line);
    std::lock_guard l(s.mu);
    if (!s.finished) {
      // A record always fits into an empty queue, however large.
      if (s.records > 0 && (s.records >= kQueueRecords || s.bytes + bytes > kQueueBytes)) {
        ++s.unreported;
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return true;
      }
      batch& q = s.queue;
      item& it = q.items.emplace_back();
      if (file != nullptr) {
        it.to_file = true;
        it.entry = *file;
      }
      if (line != nullptr) {
        it.sink = sink.get();
        it.line_begin = q.lines.size();
        q.lines.append(*line);
        it.line_end = q.lines.size();
        if (q.sinks.empty() || q.sinks.back() != sink) q.sinks.push_back(sink);
      }
      ++q.records;
      q.bytes += bytes;
      ++s.records;
      s.bytes += bytes;
      if (s.waiting) s.wake.notify_one();
      return true;
    }
    // The thread has ended and close is about to join it: write here.
  }
  if (file != nullptr && s.file) s.file->write(*file);
  if (line != nullptr && muted_.load(std::memory_order_relaxed)) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  return false;
}

bool writer::enqueue(item&& it) {
  if (!threaded_) return false;
  state& s = *state_;
  std::lock_guard l(s.mu);
  if (s.finished) return false;
  s.queue.items.push_back(std::move(it));
  if (s.waiting) s.wake.notify_one();
  return true;
}

void writer::apply(state& s, item& it) {
  switch (it.kind) {
    case item::Kind::kAdopt:
      if (s.file) (void)s.file->close();
      s.file = std::move(it.next);
      s.file->prune(s.options.clock());
      return;
    case item::Kind::kLimits:
      if (!s.file) return;
      s.file->setLimits(it.max_age, it.max_bytes);
      s.file->prune(s.options.clock());
      return;
    case item::Kind::kClose: {
      Error err;
      if (s.file) err = s.file->close();
      s.file.reset();
      std::lock_guard l(s.mu);
      s.close_err = err;
      return;
    }
    case item::Kind::kRecord:
      if (it.to_file && s.file) s.file->append(it.entry);
      return;
  }
}

void writer::adopt(std::unique_ptr<store> s) {
  item it;
  it.kind = item::Kind::kAdopt;
  it.next = std::move(s);
  if (!enqueue(std::move(it))) apply(*state_, it);
}

void writer::limits(std::chrono::nanoseconds max_age, int64_t max_bytes) {
  item it;
  it.kind = item::Kind::kLimits;
  it.max_age = max_age;
  it.max_bytes = max_bytes;
  if (!enqueue(std::move(it))) apply(*state_, it);
}

void writer::closeStore() {
  item it;
  it.kind = item::Kind::kClose;
  if (!enqueue(std::move(it))) apply(*state_, it);
}

Error writer::close(std::unique_lock<std::mutex>& lock, std::chrono::nanoseconds grace) {
  if (!threaded_) {
    item it;
    it.kind = item::Kind::kClose;
    apply(*state_, it);
    std::lock_guard l(state_->mu);
    return std::exchange(state_->close_err, Error());
  }
  if (closing_) return Error();  // another close waits for the thread
  closing_ = true;
  const std::shared_ptr<state> s = state_;
  {
    item it;
    it.kind = item::Kind::kClose;
    std::lock_guard l(s->mu);
    s->queue.items.push_back(std::move(it));
    s->stopping = true;
    if (s->waiting) s->wake.notify_one();
  }
  lock.unlock();
  bool finished;
  {
    std::unique_lock l(s->mu);
    finished = s->changed.wait_for(l, grace, [&] { return s->finished; });
  }
  lock.lock();
  closing_ = false;
  threaded_ = false;
  if (finished) {
    thread_.join();
    std::lock_guard l(s->mu);
    if (s->unreported > 0) {
      options_.error_output("tarnbay: the activity log could not be written: " + std::to_string(s->unreported) +
                            " records were dropped because the log writer fell behind\n");
      s->unreported = 0;
    }
    return std::exchange(s->close_err, Error());
  }
  // The thread is stuck in a write (a standard output nobody reads, a disk
  // that does not answer): leave it behind with its queue and its file, and
  // write no more console lines, which could stall the caller the same way.
  thread_.detach();
  muted_ = true;
  size_t waiting;
  uint64_t unreported;
  {
    std::lock_guard l(s->mu);
    waiting = s->records;
    unreported = s->unreported;
  }
  state_ = std::make_shared<state>(options_);
  dropped_.fetch_add(waiting, std::memory_order_relaxed);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(grace).count();
  std::string msg = "log writer did not finish within " + std::to_string(ms) + "ms: " + std::to_string(waiting) +
                    " records not written";
  if (unreported > 0) msg += ", " + std::to_string(unreported) + " dropped before";
  options_.error_output("tarnbay: the activity log could not be written: " + msg + "\n");
  return Error::New(ErrorKind::kTimeout, msg);
}

void writer::run(const std::shared_ptr<state>& sp) {
  state& s = *sp;
  batch work;
  for (;;) {
    uint64_t report = 0;
    {
      std::unique_lock l(s.mu);
      while (s.queue.items.empty()) {
        if (s.stopping) {
          s.finished = true;
          s.changed.notify_all();
          return;
        }
        // Caught up: the drops are reported now, or once the last report is
        // a minute old.
        std::chrono::nanoseconds wait{0};
        if (s.unreported > 0) {
          const SysTime now = s.options.clock();
          if (!s.last_report || now - *s.last_report >= kReportEvery) {
            report = std::exchange(s.unreported, 0);
            s.last_report = now;
            break;
          }
          wait = std::max<std::chrono::nanoseconds>(*s.last_report + kReportEvery - now, std::chrono::milliseconds(1));
        }
        s.waiting = true;
        s.changed.notify_all();
        if (wait.count() > 0) {
          s.wake.wait_for(l, wait);
        } else {
          s.wake.wait(l);
        }
        s.waiting = false;
      }
      if (report == 0) std::swap(s.queue, work);
    }
    if (report > 0) {
      if (s.report) s.report(report);
      continue;
    }
    write(s, work);
    {
      std::lock_guard l(s.mu);
      s.records -= work.records;
      s.bytes -= work.bytes;
    }
    work.clear();
  }
}

void writer::write(state& s, batch& work) {
  // The file first, so that a console nobody reads holds up only the
  // console's own lines.
  for (auto& it : work.items) apply(s, it);
  if (s.file) s.file->flush();
  // Then the console: each run of lines for one sink in one call.
  const auto& items = work.items;
  for (size_t i = 0; i < items.size();) {
    log::LineHandler* sink = items[i].sink;
    if (sink == nullptr) {
      ++i;
      continue;
    }
    const size_t begin = items[i].line_begin;
    size_t end = items[i].line_end;
    size_t j = i + 1;
    for (; j < items.size(); ++j) {
      if (items[j].sink == nullptr) continue;
      if (items[j].sink != sink) break;
      end = items[j].line_end;
    }
    sink->Write(std::string_view(work.lines).substr(begin, end - begin));
    i = j;
  }
}

}  // namespace tb::logbuf
