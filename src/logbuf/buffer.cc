/*
 * Implements the activity log buffer. The handler turns each log record into an Entry and passes
 * it to add, which numbers it under the one lock, appends it, hands it and any console line to the
 * writer, trims memory and tells the listener. Keep opens or closes the segment files, first
 * reloading from them when nothing has been numbered yet. Each reads either those files or a copy
 * of memory. reportDropped sends the writer's drop report back through the newest handler.
 */
#include "logbuf/buffer.h"

#include <algorithm>
#include <deque>

#include "log/console.h"
#include "log/encode.h"
#include "logbuf/store.h"
#include "logbuf/writer.h"
#include "platform/per_thread.h"

namespace tb::logbuf {

namespace {

// Names the line buffer each thread formats buffered lines in.
struct LineTag;

// Converts a record into an entry. The time keeps its local offset, and the attributes are sorted
// by key, with the later of two equal keys winning; a record without attributes leaves Attrs
// empty.
Entry entryOf(const log::Record& r) {
  Entry e;
  e.Time = Timestamp{r.time, log::CachedLocalOffset(r.time)};
  e.Level = log::LevelName(r.level);
  e.Event = r.message;
  if (!r.attrs.empty()) e.Attrs = Attrs::FromLogged(std::span<const log::Attr>(r.attrs));
  return e;
}

}  // namespace

// The activity log handler: adds an entry for every record, then passes the
// record on; with the writer thread running, a console's line is made here
// and handed over with the entry instead. Immutable after construction.
class handler : public log::Handler {
 public:
  handler(std::shared_ptr<Buffer> buf, std::shared_ptr<log::Handler> next)
      : buf_(std::move(buf)), next_(std::move(next)), lines_(std::dynamic_pointer_cast<log::LineHandler>(next_)) {}

  bool Enabled(log::Level level) const override { return next_->Enabled(level); }

  void Handle(const log::Record& r) override {
    // lines_ is null when next does not write lines, so such handlers always take the direct path
    // below.
    if (lines_ && buf_->takesLines()) {
      // The line goes to the writer thread with the entry. It is made
      // before the buffer's lock is taken, so that the lock covers
      // only the copy. One buffer per thread keeps its memory.
      std::string& line = platform::PerThread<std::string, LineTag>();
      line.clear();
      const bool has = lines_->Format(r, &line);
      // add returns false when the writer did not take the line, and the line is then written on
      // this thread. When Format produced no line, nothing is written.
      if (!buf_->add(entryOf(r), has ? &line : nullptr, lines_) && has) lines_->Write(line);
      // Frees a per-thread buffer that grew past 64 KiB, so one long line does not keep that
      // memory for the thread's life.
      if (line.capacity() > 64 * 1024) std::string().swap(line);
      return;
    }
    // The entry is added before the record is passed on.
    buf_->add(entryOf(r), nullptr, nullptr);
    next_->Handle(r);
  }

 private:
  const std::shared_ptr<Buffer> buf_;
  const std::shared_ptr<log::Handler> next_;
  const std::shared_ptr<log::LineHandler> lines_;  // next_, when it writes lines
};

namespace {

Options WithDefaults(Options o) {
  if (!o.clock) o.clock = [] { return Now(); };
  // Writes to descriptor 2 (standard error), and the result is ignored.
  if (!o.error_output) o.error_output = [](std::string_view line) { (void)log::WriteAll(2, line); };
  return o;
}

}  // namespace

std::shared_ptr<Buffer> Buffer::New(int capacity, Options options) {
  return std::make_shared<Buffer>(Private{}, capacity, std::move(options));
}

Buffer::Buffer(Private, int capacity, Options options)
    : options_(WithDefaults(std::move(options))),
      capacity_(std::max(capacity, 1)),
      writer_(std::make_unique<writer>(options_)) {}

// The writer goes first: its thread may still report through this buffer
// until it has stopped.
Buffer::~Buffer() = default;

std::shared_ptr<log::Handler> Buffer::Handler(std::shared_ptr<log::Handler> next) {
  auto h = std::make_shared<handler>(shared_from_this(), std::move(next));
  std::lock_guard lock(mu_);
  // The pointer is weak because the handler holds the buffer strongly, and a strong one here would
  // form a cycle.
  reporter_ = h;
  return h;
}

void Buffer::StartWriter() {
  std::lock_guard lock(mu_);
  // The report runs on the writer's thread; it must not keep the buffer
  // alive on its own.
  writer_->start([weak = weak_from_this()](uint64_t n) {
    if (auto buf = weak.lock()) buf->reportDropped(n);
  });
}

bool Buffer::takesLines() const { return writer_->takesLines(); }

bool Buffer::TEST_WaitIdle(std::chrono::nanoseconds limit) const { return writer_->waitIdle(limit); }

uint64_t Buffer::Dropped() const { return writer_->dropped(); }

void Buffer::reportDropped(uint64_t n) {
  std::shared_ptr<handler> h;
  {
    std::lock_guard lock(mu_);
    // The handler is copied and the lock released before Handle runs, because Handle calls add,
    // which takes mu_ again.
    h = reporter_.lock();
  }
  log::Record r;
  r.time = Now();
  r.level = log::Level::kWarn;
  r.message = "log_not_saved";
  r.attrs = {log::Uint("count", n), log::Str("error", "log writer fell behind")};
  if (h) {
    h->Handle(r);
  } else {
    (void)add(entryOf(r), nullptr, nullptr);
  }
}

SysTime Buffer::now() const { return options_.clock(); }

size_t Buffer::viewStart() const {
  const auto cap = static_cast<size_t>(capacity_);
  // entries_ may hold up to 2×cap−1 entries. With cap 100 and 150 held, the view starts at index
  // 50.
  return entries_.size() > cap ? entries_.size() - cap : 0;
}

bool Buffer::add(Entry e, const std::string* line, const std::shared_ptr<log::LineHandler>& sink) {
  std::lock_guard lock(mu_);
  e.ID = ++last_id_;
  entries_.push_back(std::move(e));
  const Entry& added = entries_.back();
  const bool saving = !dir_.empty();
  // saved_ advances only while files are on. The entries skipped while they are off are written
  // later by Keep.
  if (saving) saved_ = added.ID;
  const bool taken = writer_->record(saving ? &added : nullptr, line, sink);
  const auto cap = static_cast<size_t>(capacity_);
  // Trimming is amortised: with cap 100, the vector grows to 200 and is then cut back to the
  // newest 100.
  if (entries_.size() >= 2 * cap) {
    entries_.erase(entries_.begin(), entries_.end() - static_cast<std::ptrdiff_t>(cap));
  }
  // back() is still the new entry, since the cut keeps the newest entries.
  if (notify_) notify_(entries_.back());
  return taken;
}

void Buffer::SetCapacity(int n) {
  std::lock_guard lock(mu_);
  capacity_ = std::max(n, 1);
  const auto cap = static_cast<size_t>(capacity_);
  if (entries_.size() > cap) entries_.erase(entries_.begin(), entries_.end() - static_cast<std::ptrdiff_t>(cap));
}

void Buffer::Notify(std::function<void(const Entry&)> fn) {
  std::lock_guard lock(mu_);
  notify_ = std::move(fn);
}

std::vector<Entry> Buffer::After(uint64_t id, int limit) const {
  std::vector<Entry> out;
  if (limit <= 0) return out;
  std::lock_guard lock(mu_);
  auto first = entries_.begin() + static_cast<std::ptrdiff_t>(viewStart());
  // IDs ascend, so upper_bound finds the first entry numbered above id.
  auto it = std::upper_bound(first, entries_.end(), id, [](uint64_t v, const Entry& e) { return v < e.ID; });
  if (entries_.end() - it > limit) it = entries_.end() - limit;
  out.assign(it, entries_.end());
  return out;
}

std::vector<Entry> Buffer::Recent(int n, const std::function<bool(const Entry&)>& filter) const {
  std::vector<Entry> out;
  if (n <= 0) return out;
  std::lock_guard lock(mu_);
  const size_t start = viewStart();
  // Walks from the newest entry down to viewStart, stopping after n matches.
  for (size_t i = entries_.size(); i > start && out.size() < static_cast<size_t>(n);) {
    --i;
    if (!filter || filter(entries_[i])) out.push_back(entries_[i]);
  }
  return out;
}

Error Buffer::Each(const std::function<Error(const Entry&)>& fn) const {
  std::vector<std::string> files;
  std::vector<Entry> copy;
  {
    std::lock_guard lock(mu_);
    if (!dir_.empty()) {
      auto list = segments(dir_);
      if (list.ok()) files = std::move(list->paths);
    }
    // Memory is copied only when the files give no paths, whether saving is off, the listing
    // failed or it was empty.
    if (files.empty()) copy = entries_;
  }
  if (!files.empty()) {
    for (const auto& path : files) {
      auto f = openSegment(path);
      if (!f.ok()) {
        if (f.error().Is(ErrorKind::kNotFound)) continue;  // removed since the listing
        return f.error();
      }
      if (Error err = readSegmentFile(*f, path, fn); !err.ok()) return err;
    }
    return Error();
  }
  for (const auto& e : copy) {
    if (Error err = fn(e); !err.ok()) return err;
  }
  return Error();
}

void Buffer::load(const std::vector<std::string>& paths) {
  const auto cap = static_cast<size_t>(capacity_);
  // Newest file first, keeping of each file only as many of its newest
  // entries as are still wanted, so a huge file never fills memory.
  std::vector<std::deque<Entry>> files;
  size_t total = 0;
  // Paths are read newest first until cap entries are gathered. With cap 100 and a newest file of
  // 70 entries, the next file is asked for only 30.
  for (size_t i = paths.size(); i > 0 && total < cap; --i) {
    const size_t want = cap - total;
    std::deque<Entry> got;
    (void)readSegment(paths[i - 1], [&](const Entry& e) {
      got.push_back(e);
      // The deque drops its oldest entry, so it keeps the last `want` entries of the file.
      if (got.size() > want) got.pop_front();
      return Error();
    });
    total += got.size();
    files.push_back(std::move(got));
  }
  entries_.clear();
  entries_.reserve(total);
  // The files were gathered newest first, so they are reversed here to give ascending order.
  for (size_t i = files.size(); i > 0; --i) {
    for (auto& e : files[i - 1]) entries_.push_back(std::move(e));
  }
  for (size_t i = 1; i < entries_.size(); ++i) {
    // Forces strictly ascending IDs, which After's binary search needs. Two saved IDs of 5 become
    // 5 and 6.
    if (entries_[i].ID <= entries_[i - 1].ID) entries_[i].ID = entries_[i - 1].ID + 1;
  }
  // Numbering continues after the newest loaded entry, and every loaded entry counts as already
  // saved.
  last_id_ = saved_ = entries_.empty() ? 0 : entries_.back().ID;
}

Error Buffer::Keep(const logbuf::Keep& keep) {
  std::lock_guard lock(mu_);
  // The same folder only changes limits; the open file is kept.
  if (!dir_.empty() && dir_ == keep.Dir) {
    writer_->limits(keep.MaxAge, keep.MaxBytes);
    return Error();
  }
  if (!dir_.empty()) {
    writer_->closeStore();
    dir_.clear();
  }
  if (keep.Dir.empty()) return Error();
  if (Error err = makeDirs(keep.Dir); !err.ok()) return err;
  auto list = segments(keep.Dir);
  if (!list.ok()) return list.error();
  if (entries_.empty() && last_id_ == 0) load(list->paths);
  // The new store begins after the highest existing segment, so older files are not overwritten.
  auto s = std::make_unique<store>(keep, list->highest, options_);
  if (Error err = s->openNext(now()); !err.ok()) return err;
  writer_->adopt(std::move(s));
  dir_ = keep.Dir;
  for (const auto& e : entries_) {
    // Only entries numbered after saved_ are written, which are the ones logged while saving was
    // off.
    if (e.ID <= saved_) continue;
    (void)writer_->record(&e, nullptr, nullptr);
    saved_ = e.ID;
  }
  return Error();
}

Error Buffer::Close(std::chrono::nanoseconds grace) {
  std::unique_lock lock(mu_);
  // dir_ is cleared first, so entries added from here on are not handed to the file.
  dir_.clear();
  return writer_->close(lock, grace);
}

}  // namespace tb::logbuf
