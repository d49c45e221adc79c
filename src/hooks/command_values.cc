/*
 * Builds the twelve values a command receives from a log entry and turns them into environment
 * entries and argument lists. eventValues fills the values in kValueNames order, envOf and
 * expandArgs or safeArgs consume them, and mergeEnv lays the result over the server's environment.
 * capture collects one run's output under its own lock, and text renders a trimmed, printable
 * prefix of it.
 */
#include "hooks/command_values.h"

#include <algorithm>

#include "base/netaddr.h"
#include "base/quote.h"
#include "base/timefmt.h"
#include "log/log.h"

namespace tb::hooks {
namespace {

// An absent attribute gives an empty text, so all twelve values are always present.
std::string attrText(const logbuf::Entry& e, std::string_view key) {
  const log::Value* v = e.Find(key);
  return v == nullptr ? "" : log::ValueText(*v);
}

// The host of "host:port" or "[v6]:port"; the whole text when it is not an
// address with a port.
std::string ipOfRemote(std::string_view remote) {
  const auto hp = SplitHostPort(remote);
  return std::string(hp ? hp->host : remote);
}

// Without "=" find gives npos and the whole text counts as the name.
std::string_view nameOf(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// The value that replaces the argument: one of the twelve names between
// braces, the braces being the whole argument. nullptr for any other text.
const EventValue* placeholderOf(const std::string& arg, const EventValues& values) {
  // A size above 2 rejects "{}" and shorter texts; "{path}" yields the name "path", while
  // "x{path}" or "{path}/a" pass through unchanged.
  if (arg.size() <= 2 || arg.front() != '{' || arg.back() != '}') return nullptr;
  const std::string_view name = std::string_view(arg).substr(1, arg.size() - 2);
  auto it = std::find_if(values.begin(), values.end(), [&](const EventValue& v) { return v.name == name; });
  return it == values.end() ? nullptr : &*it;
}

}  // namespace

std::string clean(std::string_view s) {
  std::string out(s);
  std::erase(out, '\0');
  return out;
}

EventValues eventValues(const logbuf::Entry& e) {
  const std::string remote = attrText(e, "remote");
  // The order must match kValueNames, since the loop below pairs them by index: the "proto"
  // attribute becomes "protocol" and "bytes" becomes "size".
  const std::string texts[12] = {
      e.Event,
      attrText(e, "user"),
      ipOfRemote(remote),
      remote,
      attrText(e, "path"),
      attrText(e, "target"),
      attrText(e, "proto"),
      attrText(e, "bytes"),
      attrText(e, "reason"),
      attrText(e, "error"),
      FormatUtc(e.Time.time, Fraction::kNone),
      std::to_string(e.ID),
  };
  EventValues v;
  for (size_t i = 0; i < v.size(); ++i) v[i] = EventValue{kValueNames[i], clean(texts[i])};
  return v;
}

std::vector<std::string> envOf(const EventValues& values) {
  std::vector<std::string> env;
  env.reserve(values.size());
  for (const EventValue& v : values) {
    std::string name = "TARNBAY_";
    // Every name in kValueNames is lowercase letters, so this shift uppercases it: "event" becomes
    // the prefix followed by "EVENT".
    for (char c : v.name) name.push_back(static_cast<char>(c - 'a' + 'A'));
    env.push_back(name + "=" + v.text);
  }
  return env;
}

std::vector<std::string> expandArgs(const std::vector<std::string>& args, const EventValues& values) {
  std::vector<std::string> out;
  out.reserve(args.size());
  for (const std::string& a : args) {
    const EventValue* v = placeholderOf(a, values);
    out.push_back(v != nullptr ? v->text : a);
  }
  return out;
}

bool clientChosen(std::string_view name) {
  return name == "user" || name == "ip" || name == "remote" || name == "path" || name == "target" ||
         name == "error";
}

Result<std::vector<std::string>> safeArgs(const std::vector<std::string>& args, const EventValues& values) {
  for (size_t i = 0; i < args.size(); ++i) {
    // Only arguments before the first "--" are checked, but all of them, later ones included, are
    // expanded below.
    if (args[i] == "--") break;
    const EventValue* v = placeholderOf(args[i], values);
    // SECURITY: "-" at the start of a client's text must not turn into an
    // option of the administrator's program.
    if (v != nullptr && clientChosen(v->name) && v->text.starts_with('-')) {
      // The position is one-based: a refused third argument is reported as "argument 3".
      return Error::New(ErrorKind::kInvalidArgument,
                        "not started: argument " + std::to_string(i + 1) + " (" + args[i] +
                            ") would begin with \"-\" from a value the client chose, which the program could take "
                            "for an option; write \"--\" before it");
    }
  }
  return expandArgs(args, values);
}

std::vector<std::string> mergeEnv(const std::vector<std::string>& base, const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  out.reserve(base.size() + extra.size());
  auto put = [&](const std::string& kv) {
    const std::string_view name = nameOf(kv);
    // A matching name is overwritten where it first appeared: base "PATH=/bin" with extra
    // "PATH=/x" gives "PATH=/x" at base's position; repeated names within base also collapse to
    // their last value.
    auto it = std::find_if(out.begin(), out.end(), [&](const std::string& o) { return nameOf(o) == name; });
    if (it != out.end()) {
      *it = kv;
    } else {
      out.push_back(kv);
    }
  };
  for (const std::string& kv : base) put(kv);
  for (const std::string& kv : extra) put(kv);
  return out;
}

std::chrono::seconds timeLimit(const config::CommandConfig& cfg) {
  // Zero or negative means unset and gives 30 s; 600 is capped to 300.
  if (cfg.TimeoutSeconds <= 0) return std::chrono::seconds(30);
  return std::chrono::seconds(std::min<int64_t>(cfg.TimeoutSeconds, 300));
}

std::string durationText(std::chrono::seconds d) {
  const int64_t s = d.count();
  if (s < 60) return std::to_string(s) + "s";
  // Traced: 125 gives "2m5s", 60 gives "1m0s", 3725 gives "1h2m5s".
  if (s < 3600) return std::to_string(s / 60) + "m" + std::to_string(s % 60) + "s";
  return std::to_string(s / 3600) + "h" + std::to_string(s % 3600 / 60) + "m" + std::to_string(s % 60) + "s";
}

size_t capture::Write(std::string_view bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  // Appends only what fits: with max 10 and 8 bytes kept, a 5-byte write keeps 2; once full,
  // nothing more is kept.
  if (buf_.size() < max_) buf_.append(bytes.substr(0, max_ - buf_.size()));
  // Reporting the full size keeps the writer from treating the cut as a failed write.
  return bytes.size();
}

std::string capture::text(size_t n) const {
  std::string kept;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Copied under the lock so the decoding below runs without holding it.
    kept = buf_.substr(0, n);
  }
  std::string out;
  out.reserve(kept.size());
  bool inBad = false;  // a run of invalid bytes becomes one "?"
  for (size_t i = 0; i < kept.size();) {
    size_t len = 1;
    if (DecodeRune(kept, i, &len) < 0) {
      if (!inBad) out.push_back('?');
      inBad = true;
    } else {
      inBad = false;
      out.append(kept, i, len);
    }
    i += len;
  }
  const char* ws = " \t\r\n\v\f";
  const size_t b = out.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  return out.substr(b, out.find_last_not_of(ws) - b + 1);
}

}  // namespace tb::hooks
