// Console handlers: print every record of a level at or above a threshold
// as one line on a file descriptor (standard output in the program), in
// JSON or in key=value text.
//
//   json: {"time":"2026-03-02T13:05:09.123456789+07:00","level":"INFO",
//          "msg":"upload","proto":"sftp","bytes":512}
//   text: time=2026-03-02T13:05:09.123+07:00 level=INFO msg=upload proto=sftp
//
// Attributes follow in the order in which they were logged. Each line goes
// out in one write call, so lines from many threads never interleave.
// The handler does not own the descriptor. Thread-safe; records may arrive
// from any number of threads at once.
#ifndef TB_LOG_CONSOLE_H_
#define TB_LOG_CONSOLE_H_

#include <memory>
#include <string>
#include <string_view>

#include "log/log.h"

namespace tb::log {

enum class ConsoleFormat { kJson, kText };

// Append the line of a record, with its final line feed. The JSON form has
// "time" in RFC 3339 local time with up to nine fraction digits, "level",
// "msg", then the attributes; the text form has the time with milliseconds,
// and keys and values written in double quotes with escapes when they are
// empty or hold blanks, "=", quotes, control characters, invalid UTF-8 or
// other characters that do not print.
void AppendJsonLine(std::string* out, const Record& record);
void AppendTextLine(std::string* out, const Record& record);

// A handler whose whole output is one line per record on one descriptor.
// Its line can be made on the thread that logs (Format) and written later,
// together with others, by another thread (Write): the activity log's writer
// does so, so that a reader that does not keep up never stalls a session.
class LineHandler : public Handler {
 public:
  // Appends the record's line, with its line feed, and gives true; gives
  // false and appends nothing when the handler drops the record's level.
  virtual bool Format(const Record& record, std::string* out) const = 0;
  // Writes whole lines made by Format, in order, in as few write calls as
  // the descriptor allows. A failed write is ignored. Called from one thread
  // at a time.
  virtual void Write(std::string_view lines) = 0;
};

class ConsoleHandler : public LineHandler {
 public:
  // REQUIRES: fd stays open while the handler is in use.
  ConsoleHandler(ConsoleFormat format, int fd, Level min = Level::kInfo) : format_(format), fd_(fd), min_(min) {}

  bool Enabled(Level level) const override { return level >= min_; }
  // Writes the record's line; records below the threshold are dropped. A
  // failed write is ignored: printing never fails the caller.
  void Handle(const Record& record) override;
  bool Format(const Record& record, std::string* out) const override;
  void Write(std::string_view lines) override;

 private:
  const ConsoleFormat format_;
  const int fd_;
  const Level min_;
};

std::shared_ptr<Handler> NewConsoleHandler(ConsoleFormat format, int fd, Level min = Level::kInfo);

// Writes all of data to fd with as few write calls as the descriptor allows
// (one for a line), retrying on EINTR. Returns false on failure.
bool WriteAll(int fd, std::string_view data);

}  // namespace tb::log

#endif  // TB_LOG_CONSOLE_H_
