// Small text helpers shared by the configuration unit's readers and checks.
// Internal to the unit; pure functions, thread-safe.
#ifndef TB_CONFIG_TEXT_H_
#define TB_CONFIG_TEXT_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace tb::config::internal {

// The text without white space (ASCII and Unicode spaces) at either end.
std::string_view TrimSpace(std::string_view s);
// True for the empty text and for text of white space only.
inline bool Blank(std::string_view s) { return TrimSpace(s).empty(); }
// A decimal integer with an optional sign, using the whole text.
bool ParseInt(std::string_view s, int64_t* out);
// ASCII lower case.
std::string Lower(std::string_view s);
bool EqualFoldAscii(std::string_view a, std::string_view b);
// A DNS host name (labels of letters, digits and inner hyphens, 1 to 63
// characters each, at most 253 in all) or an IP address.
bool ValidHostName(std::string_view s);

}  // namespace tb::config::internal

#endif  // TB_CONFIG_TEXT_H_
