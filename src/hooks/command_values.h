// The data an event command receives: the twelve values of an entry, their
// environment form, placeholder arguments, and the capture of the program's
// output.
//
// Values reach a program only as whole arguments and environment values,
// never through a command interpreter, so no character in them (blanks,
// quotes, "$()", line breaks, invalid UTF-8) has any meaning to the program
// start. NUL characters, which an argument or variable cannot hold, are
// removed.
//
// The functions are pure and thread-safe; capture has its own lock.
#ifndef TB_HOOKS_COMMAND_VALUES_H_
#define TB_HOOKS_COMMAND_VALUES_H_

#include <array>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "logbuf/entry.h"

namespace tb::hooks {

// One named value of an entry ("event", "user", ...).
struct EventValue {
  std::string_view name;
  std::string text;
};

// The twelve value names, in the order of the environment variables.
constexpr std::array<std::string_view, 12> kValueNames = {
    "event", "user", "ip", "remote", "path", "target", "protocol", "size", "reason", "error", "time", "id"};

using EventValues = std::array<EventValue, 12>;

// The text with every NUL removed.
std::string clean(std::string_view s);

// The twelve values of the entry: event name; attributes "user", the host
// part of "remote" (ip), "remote", "path", "target", "proto", "bytes",
// "reason", "error" in plain text; the time in UTC to the second; the id.
EventValues eventValues(const logbuf::Entry& e);

// "TARNBAY_EVENT=...", ... in the order of kValueNames, all twelve always.
std::vector<std::string> envOf(const EventValues& values);

// The arguments with every whole-argument placeholder ("{path}") naming one
// of the twelve values replaced by that value; anything else unchanged.
std::vector<std::string> expandArgs(const std::vector<std::string>& args, const EventValues& values);

// Whether the value of that name holds text a client chose: the user name it
// sent, the paths it named, its address, and error texts, which quote such
// names. The event name, protocol, size, reason, time and id are the
// server's own.
bool clientChosen(std::string_view name);

// expandArgs, refused (kInvalidArgument, naming the argument and the
// placeholder) when a client-chosen value that begins with "-" would become
// an argument of its own: the program could take it for an option
// ("--output=/etc/passwd"). An argument "--" written in the configuration
// ends the check, since what follows it is no option to programs that
// honour it; so do placeholders inside other text, which are not replaced.
Result<std::vector<std::string>> safeArgs(const std::vector<std::string>& args, const EventValues& values);

// The environment of a program: `base` ("NAME=value" texts, the server's
// own environment) followed by `extra`, where a later name replaces an
// earlier one in place of the first.
std::vector<std::string> mergeEnv(const std::vector<std::string>& base, const std::vector<std::string>& extra);

// The time limit of a command: TimeoutSeconds when above 0, else 30 s; at
// most 300 s.
std::chrono::seconds timeLimit(const config::CommandConfig& cfg);

// A whole number of seconds written as a duration: "5s", "30s", "5m0s".
std::string durationText(std::chrono::seconds d);

// The collector of one run's output: keeps the first `max` bytes written and
// drops the rest without failing the writer. Thread-safe.
class capture {
 public:
  explicit capture(size_t max) : max_(max) {}
  // Keeps what still fits; always reports every byte as written.
  size_t Write(std::string_view bytes);
  // The first n bytes kept, invalid UTF-8 replaced by "?", white space
  // trimmed from both ends.
  std::string text(size_t n) const;

 private:
  mutable std::mutex mu_;
  std::string buf_;  // GUARDED_BY(mu_)
  const size_t max_;
};

}  // namespace tb::hooks

#endif  // TB_HOOKS_COMMAND_VALUES_H_
