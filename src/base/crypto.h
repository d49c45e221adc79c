// Small wrappers over the platform's cryptography: the system CSPRNG,
// bcrypt (libxcrypt), SHA-256 and HMAC-SHA256 (OpenSSL), and constant-time
// comparison. All functions are thread-safe.
#ifndef TB_BASE_CRYPTO_H_
#define TB_BASE_CRYPTO_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tb {

// Fills buf with n bytes from the operating system's CSPRNG (getrandom).
Error RandomBytes(void* buf, size_t n);
// n random bytes as lower-case hex (2n characters).
Result<std::string> RandomHex(size_t n);

std::string HexEncode(std::string_view bytes);

// bcrypt version 2a. Passwords over 72 bytes are refused with
// "bcrypt: password length exceeds 72 bytes".
constexpr int kBcryptDefaultCost = 10;
Result<std::string> BcryptHash(std::string_view password, int cost = kBcryptDefaultCost);
// Compares a password with a $2a$/$2b$/$2y$ hash of cost 4..31 in constant
// time. Returns ok on a match; kPermission "bcrypt: hashedPassword is not the
// hash of the given password" on a mismatch; kInvalidArgument for a hash
// that is malformed.
Error BcryptCompare(std::string_view hash, std::string_view password);
// The cost of a well-formed bcrypt hash, or -1.
int BcryptCost(std::string_view hash);

// Lower-case hex SHA-256 of data.
std::string Sha256Hex(std::string_view data);
// Lower-case hex HMAC-SHA256 of data under key.
std::string HmacSha256Hex(std::string_view key, std::string_view data);

// Constant-time comparison (time depends only on the lengths).
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace tb

#endif  // TB_BASE_CRYPTO_H_
