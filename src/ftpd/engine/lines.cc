#include "ftpd/engine/lines.h"

namespace tb::ftpd::engine {
namespace {
constexpr unsigned char kIAC = 255;
constexpr unsigned char kWILL = 251, kDONT = 254;
}  // namespace

void LineReader::Feed(std::string_view bytes) { pending_.append(bytes); }

void LineReader::Clear() {
  cur_.clear();
  pending_.clear();
  skipping_ = false;
  iac_ = Iac::kNone;
}

std::optional<LineReader::Line> LineReader::Next() {
  size_t i = 0;
  std::optional<Line> out;
  for (; i < pending_.size() && !out; ++i) {
    unsigned char c = static_cast<unsigned char>(pending_[i]);
    // Telnet: IAC IAC is a literal 0xFF; IAC WILL/WONT/DO/DONT take one
    // option byte; any other IAC command (IP, DM, ...) is one byte.
    if (iac_ == Iac::kOption) {
      iac_ = Iac::kNone;
      continue;
    }
    if (iac_ == Iac::kCommand) {
      iac_ = Iac::kNone;
      if (c == kIAC) {
        // literal 0xFF, falls through to be stored
      } else {
        if (c >= kWILL && c <= kDONT) iac_ = Iac::kOption;
        continue;
      }
    } else if (c == kIAC) {
      iac_ = Iac::kCommand;
      continue;
    }
    if (c == '\n') {
      if (!cur_.empty() && cur_.back() == '\r') cur_.pop_back();
      if (skipping_) {
        skipping_ = false;
      } else {
        out = Line{std::move(cur_), false};
      }
      cur_.clear();
      continue;
    }
    if (skipping_) continue;
    // One extra byte for a trailing CR.
    if (cur_.size() >= max_ + 1) {
      cur_.clear();
      skipping_ = true;
      out = Line{"", true};
      continue;
    }
    cur_.push_back(static_cast<char>(c));
  }
  pending_.erase(0, i);
  return out;
}

void AppendReplyText(std::string* out, std::string_view text) {
  for (char c : text) {
    if (c == '\r') {
      out->append("\r\0", 2);
    } else if (c == '\n') {
      out->push_back('\0');
    } else {
      out->push_back(c);
    }
  }
}

}  // namespace tb::ftpd::engine
