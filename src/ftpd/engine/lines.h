// LineReader: splits the control connection's byte stream into command
// lines, with a hard cap on the line length and Telnet IAC sequences
// removed.
//
// Memory stays bounded by the cap: a line longer than the cap is reported as too
// long as soon as it passes the cap, and the rest of it is discarded. Not thread-safe.
#ifndef TB_FTPD_ENGINE_LINES_H_
#define TB_FTPD_ENGINE_LINES_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tb::ftpd::engine {

class LineReader {
 public:
  struct Line {
    std::string text;        // without the line end
    bool too_long = false;   // the line passed the cap; text is empty
  };

  explicit LineReader(size_t max_line) : max_(max_line) {}

  // Takes bytes read from the connection.
  void Feed(std::string_view bytes);
  // The next complete line, if any.
  std::optional<Line> Next();
  // True when bytes of an unfinished line are held.
  bool HasPartial() const { return !cur_.empty() || skipping_; }
  // Forgets everything held (used when the connection switches to TLS).
  void Clear();

 private:
  enum class Iac { kNone, kCommand, kOption };
  size_t max_;
  std::string cur_;
  bool skipping_ = false;  // discarding the rest of an overlong line
  Iac iac_ = Iac::kNone;
  std::string pending_;    // bytes fed but not yet split
};

// Appends text as (part of) one reply line. A carriage return goes out as
// CR NUL, Telnet's form of a bare CR, and a line feed as NUL: a name that a
// reply quotes can then neither end the line nor start a forged one.
void AppendReplyText(std::string* out, std::string_view text);

}  // namespace tb::ftpd::engine

#endif  // TB_FTPD_ENGINE_LINES_H_
