/*
 * One worker serves one webhook. The dispatcher offers entries into a bounded queue, and the
 * worker's own thread posts each one through its Poster with retries, records the Result with the
 * dispatcher, and logs failures and drops at most once per report_every. cancel stops it at once,
 * also ending the Poster's wait, while closeQueue lets it finish the backlog first; waitDone and
 * join let the owner wait for either. The thread reads the dispatcher's options, counters and
 * logger through d_, so the dispatcher must outlive the worker.
 */
#include "hooks/worker.h"

#include "base/timefmt.h"
#include "hooks/dispatcher.h"
#include "hooks/webhook.h"
#include "log/events.h"
#include "platform/time.h"

namespace tb::hooks {
namespace {

// Trims ASCII whitespace at both ends so configured event names match entries regardless of
// padding.
std::string trimSpace(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

// A header value cannot carry line breaks or other control bytes (they
// would end the header and let event data forge others); they become '?'.
std::string headerSafe(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = '?';
  }
  return out;
}

}  // namespace

// An empty Events list leaves events_ unset, which wants reads as every event. The thread starts
// in the body, after every member it reads is initialized.
worker::worker(Dispatcher* d, config::HookConfig hook)
    : d_(d), hook_(std::move(hook)), poster_(d->options_.request_timeout) {
  if (!hook_.Events.empty()) {
    events_.emplace();
    for (const std::string& name : hook_.Events) events_->insert(trimSpace(name));
  }
  thread_ = std::thread([this] { run(); });
}

// cancel comes before join so a request in flight or a wait on the queue ends instead of holding
// up destruction.
worker::~worker() {
  cancel();
  join();
}

bool worker::wants(std::string_view event) const { return !events_ || events_->contains(event); }

// Holds the lock only for the queue and never waits on the network. A full queue counts the drop
// twice, here for this hook's report and in the dispatcher's total; entries arriving after close
// or cancel are ignored and not counted.
void worker::offer(const logbuf::Entry& e) {
  {
    std::lock_guard<std::mutex> lock(qmu_);
    if (qclosed_ || cancelled_.load()) return;
    if (queue_.size() < kHookQueueSize) {
      queue_.push_back(e);
      qcv_.notify_one();
      return;
    }
  }
  dropped_.fetch_add(1);
  d_->dropped_.fetch_add(1, std::memory_order_relaxed);
}

void worker::closeQueue() {
  std::lock_guard<std::mutex> lock(qmu_);
  qclosed_ = true;
  qcv_.notify_all();
}

void worker::cancel() {
  {
    std::lock_guard<std::mutex> lock(qmu_);
    // Stored under qmu_ so run cannot test its predicate and then miss this notify.
    cancelled_.store(true);
    qcv_.notify_all();
  }
  poster_.Cancel();
}

// True when the thread finished before the deadline.
bool worker::waitDone(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(doneMu_);
  return doneCv_.wait_until(lock, deadline, [&] { return done_.load(); });
}

void worker::join() {
  if (thread_.joinable()) thread_.join();
}

// Waits for work until nextCheck at most, so drop reports still go out while the queue is idle.
// Cancel wins over queued entries, closeQueue lets the queue empty before leaving, and every exit
// sets done_ and notifies waitDone.
void worker::run() {
  const auto tick = d_->options_.drop_check;
  auto nextCheck = std::chrono::steady_clock::now() + tick;
  for (;;) {
    std::optional<logbuf::Entry> next;
    {
      std::unique_lock<std::mutex> lock(qmu_);
      qcv_.wait_until(lock, nextCheck, [&] { return cancelled_.load() || !queue_.empty() || qclosed_; });
      if (cancelled_.load()) break;
      if (!queue_.empty()) {
        next = std::move(queue_.front());
        queue_.pop_front();
      } else if (qclosed_) {
        break;
      }
    }
    if (next) {
      send(*next);
      // Checked again after send so a cancel during retries does not start another entry.
      if (cancelled_.load()) break;
      reportDropped();
    }
    if (std::chrono::steady_clock::now() >= nextCheck) {
      reportDropped();
      nextCheck = std::chrono::steady_clock::now() + tick;
    }
  }
  {
    std::lock_guard<std::mutex> lock(doneMu_);
    done_.store(true);
  }
  doneCv_.notify_all();
}

std::vector<std::string> worker::headersFor(const logbuf::Entry& e, const std::string& body) const {
  std::vector<std::string> h;
  // "Name;" sends a header with an empty value; "Name:" would send none.
  const std::string event = headerSafe(e.Event);
  h.push_back(event.empty() ? "X-Tarnbay-Event;" : "X-Tarnbay-Event: " + event);
  if (!hook_.Secret.empty()) h.push_back("X-Tarnbay-Signature: " + Sign(hook_.Secret, body));
  return h;
}

// Sleeps for d unless cancelled; returns false on cancel so send gives up without recording
// anything.
bool worker::pause(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lock(qmu_);
  return !qcv_.wait_for(lock, d, [&] { return cancelled_.load(); });
}

void worker::send(const logbuf::Entry& e) {
  PostRequest req;
  req.url = hook_.URL;
  req.body = logbuf::ToJson(e);
  req.user_agent = d_->userAgent_;
  req.headers = headersFor(e, req.body);

  const auto& backoff = d_->options_.backoff;
  PostAnswer ans;
  int attempts = 0;
  // Retries only when there is no answer, a 5xx or a 429; a 404 ends at once. With two backoff
  // delays, attempts 1 and 2 may each be followed by a pause, and after attempt 3 the test
  // attempts > 2 stops the loop.
  for (;;) {
    ans = poster_.Post(req);
    ++attempts;
    if (cancelled_.load() || ans.cancelled) return;  // no trace
    if (ans.status >= 200 && ans.status <= 299) break;
    const bool again = ans.status == 0 || ans.status >= 500 || ans.status == 429;
    if (!again || attempts > static_cast<int>(backoff.size())) break;
    if (!pause(backoff[attempts - 1])) return;
  }

  const SysTime now = Now();
  Result r;
  r.Time = Timestamp{now, platform::LocalOffset(now)};
  r.Event = e.Event;
  r.Host = hostOf(hook_.URL);
  r.OK = ans.status >= 200 && ans.status <= 299;
  r.Status = ans.status;
  // An error text is stored only when there was no answer, cut to 100 code points; otherwise the
  // status tells the outcome.
  if (ans.status == 0) r.Error = cut(ans.error);
  r.Attempts = attempts;
  d_->record(r);
  if (r.OK) return;

  const auto steady = std::chrono::steady_clock::now();
  // Failures after the first within report_every are recorded but not logged, so a receiver that
  // stays down yields one failure event per period.
  if (lastFail_ && steady - *lastFail_ < d_->options_.report_every) return;
  lastFail_ = steady;
  if (ans.status == 0) {
    d_->log_.Log(log::events::kHookFailed, {log::Str("url", safeURL(hook_.URL)), log::Str("error", ans.error)});
  } else {
    d_->log_.Log(log::events::kHookFailed, {log::Str("url", safeURL(hook_.URL)), log::Int("status", ans.status)});
  }
}

// Rate-limited like failures; the count is taken only when a report goes out, so drops in a quiet
// period add up into the next report.
void worker::reportDropped() {
  if (dropped_.load() == 0) return;
  const auto steady = std::chrono::steady_clock::now();
  if (lastDrop_ && steady - *lastDrop_ < d_->options_.report_every) return;
  lastDrop_ = steady;
  const uint64_t n = dropped_.exchange(0);
  d_->log_.Log(log::events::kHookDropped, {log::Str("url", safeURL(hook_.URL)), log::Uint("count", n),
                                 log::Str("reason", "queue is full")});
}

}  // namespace tb::hooks
