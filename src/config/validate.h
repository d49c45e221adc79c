// Internal to the configuration unit: the problem list that Validate fills,
// and the checks of the list sections (webhooks, event commands, tokens).
#ifndef TB_CONFIG_VALIDATE_H_
#define TB_CONFIG_VALIDATE_H_

#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"

namespace tb::config::internal {

// The messages found so far, in order.
class Problems {
 public:
  void Add(std::string message) { messages_.push_back(std::move(message)); }
  // ok, or one kInvalidConfig error holding every message, one per line.
  Error ToError() const;

 private:
  std::vector<std::string> messages_;
};

void CheckHooks(const Config& cfg, Problems* p);
void CheckCommands(const Config& cfg, Problems* p);
void CheckTokens(const Config& cfg, Problems* p);

// Whether a command path is absolute: a POSIX absolute path, or a Windows
// one (drive letter, colon and separator; or two leading separators).
bool IsAbsoluteCommandPath(std::string_view path);
// Whether home (a HomeDir result) names a folder below the root.
bool IsLocalHome(std::string_view home);
// Whether one path element is a name Windows reserves for a device (CON,
// NUL, COM1, LPT1, CONIN$ ..., also with an extension or trailing blanks).
bool IsReservedDeviceName(std::string_view element);

// The parts of a URL that checking needs.
struct UrlParts {
  std::string scheme;    // as written
  std::string hostname;  // without port and brackets
};
// False when the text does not read as a URL (control characters, a
// missing scheme before ":", a bad port, a malformed bracketed host or a bad
// percent escape).
bool ParseUrl(std::string_view text, UrlParts* out);

}  // namespace tb::config::internal

#endif  // TB_CONFIG_VALIDATE_H_
