// Password hashing: bcrypt version 2a (libxcrypt on POSIX). Thread-safe.
#ifndef TB_PLATFORM_PASSWORD_H_
#define TB_PLATFORM_PASSWORD_H_

#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/error.h"

namespace tb::platform {

// A new hash of password with a random salt. Passwords over 72 bytes are
// refused with "bcrypt: password length exceeds 72 bytes".
Result<std::string> BcryptHash(std::string_view password, int cost = kBcryptDefaultCost);
// Compares a password with a $2a$/$2b$/$2y$ hash of cost 4..31 in constant
// time. Returns ok on a match; kPermission "bcrypt: hashedPassword is not the
// hash of the given password" on a mismatch; kInvalidArgument for a hash
// that is malformed.
Error BcryptCompare(std::string_view hash, std::string_view password);

}  // namespace tb::platform

#endif  // TB_PLATFORM_PASSWORD_H_
