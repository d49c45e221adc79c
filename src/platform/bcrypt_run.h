// The two bcrypt steps each system's library does; not part of the
// interface (password.h is).
#pragma once

#include <string>
#include <string_view>

namespace tb::platform::detail {

// A "$2a$" setting of cost (4..31) from 16 random bytes; false when the
// library refuses.
bool BcryptSetting(int cost, const unsigned char (&random)[16], std::string* setting);

// password (at most 72 bytes, no NUL) hashed with setting, which may be a
// whole hash; false when the library refuses the setting. Leaves no copy of
// the password or the result in the library's scratch memory.
bool BcryptRun(std::string_view password, std::string_view setting, std::string* out);

}  // namespace tb::platform::detail
