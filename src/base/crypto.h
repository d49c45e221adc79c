// Small cryptographic helpers: hex, SHA-256 and HMAC-SHA256 (OpenSSL), the
// check of an ECDSA public point, constant-time comparison, and the shape of
// a bcrypt hash (hashing itself and random bytes are the platform's:
// platform/password.h, random.h). All functions are thread-safe.
#ifndef TB_BASE_CRYPTO_H_
#define TB_BASE_CRYPTO_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tb {

std::string HexEncode(std::string_view bytes);

constexpr int kBcryptDefaultCost = 10;
// The cost of a well-formed bcrypt hash, or -1.
int BcryptCost(std::string_view hash);

// Lower-case hex SHA-256 of data.
std::string Sha256Hex(std::string_view data);
// Lower-case hex HMAC-SHA256 of data under key.
std::string HmacSha256Hex(std::string_view key, std::string_view data);

// Whether point is an uncompressed point (0x04, X, Y) on the NIST curve
// "nistp256", "nistp384" or "nistp521" (OpenSSH's names); false for any
// other curve name.
bool EcPublicPointValid(std::string_view curve, std::string_view point);

// Constant-time comparison (time depends only on the lengths).
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace tb

#endif  // TB_BASE_CRYPTO_H_
