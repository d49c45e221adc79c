/*
 * Runs configured commands for activity-log entries. Deliver matches each entry against the
 * current command list and queues jobs, a fixed pool of workerLoop threads pops them and runs each
 * through platform::RunProcess, and reportLoop logs the drop count once per drop_report period.
 * The command list sits in a SharedSlot that Configure replaces whole, so Deliver reads a
 * snapshot. Close works in stages: it closes the queue, waits up to its limit for the backlog to
 * drain, then sets stopping_ and raises stop_ so what remains is skipped and running programs are
 * killed, and finally joins every thread.
 */
#include "hooks/runner.h"

#include "hooks/command_values.h"
#include "log/events.h"
#include "platform/process.h"

namespace tb::hooks {
namespace {

// kCaptureMax sizes each run's capture; kReportedOutput is the amount run asks of it for the
// output field of the log event.
constexpr size_t kCaptureMax = 4096;
constexpr size_t kReportedOutput = 1024;

// Strips ASCII whitespace at both ends; an empty or all-blank input gives "". For " push \n", b is
// 1 and the last non-blank index is 4, so "push" comes back.
std::string trimSpace(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

// Copies a program's output into the run's capture.
class captureSink final : public platform::OutputSink {
 public:
  explicit captureSink(capture* c) : c_(c) {}
  void Write(std::string_view bytes) override { c_->Write(bytes); }

 private:
  capture* c_;
};

}  // namespace

// Takes the RunnerOptions defaults: 4 workers, 64 queued jobs and a drop report every 60 s.
std::shared_ptr<Runner> NewRunner(log::Logger log) { return newRunner(std::move(log), RunnerOptions{}); }

std::shared_ptr<Runner> newRunner(log::Logger log, RunnerOptions options) {
  // Built with new rather than make_shared because the constructor is private; newRunner is a
  // friend.
  std::shared_ptr<Runner> r(new Runner(std::move(log), options));
  return r;
}

// running_ is set before any thread starts, so a worker that ends early decrements a value that
// already counts it. Deliver ignores entries until Configure has stored a list.
Runner::Runner(log::Logger log, RunnerOptions options) : log_(std::move(log)), options_(options) {
  running_ = options_.workers;
  for (int i = 0; i < options_.workers; ++i) workers_.emplace_back([this] { workerLoop(); });
  reporter_ = std::thread([this] { reportLoop(); });
}

// Zero grace: running programs are killed and queued jobs skipped at once; if the owner already
// closed, Close returns immediately.
Runner::~Runner() { Close(std::chrono::milliseconds(0)); }

// Builds a fresh list and swaps it in whole. Disabled commands are left out and event names are
// trimmed, so " push " matches "push". Each job holds its own CommandConfig copy, so a swap does
// not touch queued or running jobs.
void Runner::Configure(const std::vector<config::CommandConfig>& commands) {
  auto list = std::make_shared<commandList>();
  for (const config::CommandConfig& c : commands) {
    if (c.Disabled) continue;
    command cmd{c, {}};
    for (const std::string& name : c.Events) cmd.events.insert(trimSpace(name));
    list->push_back(std::move(cmd));
  }
  cmds_.Store(std::move(list));
}

Deliveries Runner::Counts() const {
  return Deliveries{okCount_.load(std::memory_order_relaxed), failedCount_.load(std::memory_order_relaxed),
                    droppedCount_.load(std::memory_order_relaxed)};
}

void Runner::Deliver(const logbuf::Entry& e) {
  // The runner's own outcome events are skipped, so one command's result never starts another
  // command.
  if (e.Event.starts_with("command_")) return;
  const std::shared_ptr<const commandList> cmds = cmds_.Load();
  if (cmds == nullptr) return;
  // Shared lock: many Deliver calls proceed together, while Close's exclusive lock waits for them,
  // so no job is pushed after closed_ is set.
  std::shared_lock<std::shared_mutex> lock(mu_);
  if (closed_) return;
  // One job per matching command: an entry matched by three commands takes three queue slots, and
  // each one that does not fit counts as one drop.
  for (const command& c : *cmds) {
    if (!c.events.contains(e.Event)) continue;
    std::lock_guard<std::mutex> q(qmu_);
    if (jobs_.size() < options_.queue) {
      jobs_.push_back(job{c.cfg, e});
      qcv_.notify_one();
    } else {
      // dropped_ is emptied by each report; droppedCount_ is the lifetime total that Counts
      // returns.
      dropped_.fetch_add(1);
      droppedCount_.fetch_add(1, std::memory_order_relaxed);
    }
  }
}

// Only the first call acts; later calls return at once.
void Runner::Close(std::chrono::milliseconds limit) {
  {
    std::unique_lock<std::shared_mutex> lock(mu_);
    if (closed_) return;
    closed_ = true;
    // qclosed_ is set under qmu_ so a worker waiting on qcv_ sees it under the mutex its predicate
    // uses.
    std::lock_guard<std::mutex> q(qmu_);
    qclosed_ = true;
    qcv_.notify_all();
  }
  {
    std::unique_lock<std::mutex> q(qmu_);
    // Workers end only once the queue is empty and closed, so this waits for the backlog to run
    // out; with limit 0 it checks once.
    endedCv_.wait_for(q, limit, [&] { return running_ == 0; });
  }
  {
    std::lock_guard<std::mutex> q(qmu_);
    // From here on, workers pop the remaining jobs and skip them, and stop_ kills the programs
    // already running.
    stopping_.store(true);
    qcv_.notify_all();
  }
  stop_.Raise();
  {
    // Wakes reportLoop, whose predicate now sees stopping_, so it returns without another report.
    std::lock_guard<std::mutex> lock(repMu_);
    repCv_.notify_all();
  }
  for (std::thread& t : workers_) t.join();
  reporter_.join();
}

// Ends only when the queue is empty and closed. While stopping it keeps popping and skipping jobs,
// so the queue empties and the loop can end.
void Runner::workerLoop() {
  for (;;) {
    std::optional<job> j;
    {
      std::unique_lock<std::mutex> q(qmu_);
      qcv_.wait(q, [&] { return !jobs_.empty() || qclosed_; });
      if (jobs_.empty()) break;
      j = std::move(jobs_.front());
      jobs_.pop_front();
    }
    if (stopping_.load()) continue;  // skipped without a trace
    run(*j);
  }
  std::lock_guard<std::mutex> q(qmu_);
  // Decremented under qmu_ to match the predicate Close waits on.
  --running_;
  endedCv_.notify_all();
}

// Placeholders are resolved first; a bad one fails the job with exit -1 and duration 0 without
// starting anything. Otherwise the program gets the server's environment merged with the event's
// values, the optional JSON input, the command's time limit and the shared stop waker, and its
// outcome is counted once, as ok or as failed, and logged.
void Runner::run(const job& j) {
  const std::chrono::seconds limit = timeLimit(j.cfg);
  const EventValues values = eventValues(j.entry);
  Result<std::vector<std::string>> args = safeArgs(j.cfg.Args, values);
  if (!args.ok()) {
    failedCount_.fetch_add(1, std::memory_order_relaxed);
    log_.Log(log::events::kCommandFailed,
             {log::Str("name", j.cfg.Name), log::Str("event", j.entry.Event), log::Int("duration_ms", 0),
              log::Int("exit", -1), log::Str("error", args.error().message())});
    return;
  }
  platform::ProcessSpec p;
  p.program = j.cfg.Path;
  p.args = std::move(*args);
  p.env = mergeEnv(platform::Environment(), envOf(values));
  if (j.cfg.Stdin) p.input = logbuf::ToJson(j.entry);
  p.limit = limit;
  p.stop = &stop_;
  capture out(kCaptureMax);
  captureSink sink(&out);
  const platform::ProcessEnd end = platform::RunProcess(p, &sink);

  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(end.duration).count();
  std::vector<log::Attr> attrs{log::Str("name", j.cfg.Name), log::Str("event", j.entry.Event),
                               log::Int("duration_ms", ms)};
  const std::string output = out.text(kReportedOutput);
  // Only a normal exit with code 0 succeeds; a nonzero exit, a time-out, a stop or a signal is a
  // failure.
  if (end.how == platform::ProcessEnd::How::kExited && end.exit_code == 0) {
    okCount_.fetch_add(1, std::memory_order_relaxed);
    attrs.push_back(log::Int("exit", 0));
    if (!output.empty()) attrs.push_back(log::Str("output", output));
    log_.Log(log::events::kCommandDone, std::move(attrs));
    return;
  }
  // Stays -1 unless the program exited normally, so signals, time-outs and stops are logged with
  // exit -1.
  int exit = -1;
  std::string error;
  switch (end.how) {
    case platform::ProcessEnd::How::kTimedOut:
      error = "timed out after " + durationText(limit) + " and was killed";
      break;
    case platform::ProcessEnd::How::kStopped:
      error = "killed because the program is stopping";
      break;
    case platform::ProcessEnd::How::kExited:
      exit = end.exit_code;
      error = platform::ExitText(end);
      break;
    default:
      error = platform::ExitText(end);
      break;
  }
  failedCount_.fetch_add(1, std::memory_order_relaxed);
  attrs.push_back(log::Int("exit", exit));
  attrs.push_back(log::Str("error", error));
  if (!output.empty()) attrs.push_back(log::Str("output", output));
  log_.Log(log::events::kCommandFailed, std::move(attrs));
}

// Waits one drop_report period at a time; the predicate turning true means Close set stopping_,
// and the thread ends.
void Runner::reportLoop() {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(repMu_);
      if (repCv_.wait_for(lock, options_.drop_report, [&] { return stopping_.load(); })) return;
    }
    // exchange reads and resets in one step, so drops added meanwhile land in the next report.
    const uint64_t n = dropped_.exchange(0);
    if (n > 0) log_.Log(log::events::kCommandDropped, {log::Uint("count", n), log::Str("reason", "queue is full")});
  }
}

}  // namespace tb::hooks
