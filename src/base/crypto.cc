/*
 * Small helpers built on OpenSSL: lower-case hex encoding, SHA-256 and HMAC-SHA256 digests
 * returned as hex, a check that an uncompressed point lies on a NIST curve, and a constant-time
 * equality check. A bcrypt shape check reads the cost out of a hash's text without any hashing.
 * Each function is independent of the others and keeps no state.
 */
#include "base/crypto.h"

#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <cstring>
#include <memory>

namespace tb {

std::string HexEncode(std::string_view bytes) {
  static const char kHex[] = "0123456789abcdef";
  // Two characters per byte, high nibble first; for example, the byte 0xA5 becomes "a5".
  std::string out(bytes.size() * 2, '0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = kHex[b >> 4];
    out[2 * i + 1] = kHex[b & 15];
  }
  return out;
}

int BcryptCost(std::string_view hash) {
  // $2a$10$ + 53 characters of salt and digest.
  if (hash.size() != 60 || hash[0] != '$' || hash[1] != '2' || hash[3] != '$' || hash[6] != '$') return -1;
  if (hash[2] != 'a' && hash[2] != 'b' && hash[2] != 'y') return -1;
  if (hash[4] < '0' || hash[4] > '9' || hash[5] < '0' || hash[5] > '9') return -1;
  const int cost = (hash[4] - '0') * 10 + (hash[5] - '0');
  if (cost < 4 || cost > 31) return -1;
  static const std::string_view kAlphabet =
      "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // Positions 7 to 59 hold the 53 salt and digest characters.
  for (size_t i = 7; i < hash.size(); ++i) {
    if (kAlphabet.find(hash[i]) == std::string_view::npos) return -1;
  }
  return cost;
}

std::string Sha256Hex(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  // The 32-byte digest becomes 64 hex characters.
  return HexEncode(std::string_view(reinterpret_cast<char*>(md), sizeof md));
}

std::string HmacSha256Hex(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), md, &len);
  // len is set by HMAC to the digest size, so only the bytes written are encoded.
  return HexEncode(std::string_view(reinterpret_cast<char*>(md), len));
}

bool EcPublicPointValid(std::string_view curve, std::string_view point) {
  int nid;
  size_t coord;
  if (curve == "nistp256") {
    nid = NID_X9_62_prime256v1;
    // coord is the byte length of one coordinate. For the 521-bit curve it rounds up to 66 bytes.
    coord = 32;
  } else if (curve == "nistp384") {
    nid = NID_secp384r1;
    coord = 48;
  } else if (curve == "nistp521") {
    nid = NID_secp521r1;
    coord = 66;
  } else {
    return false;
  }
  // The uncompressed form is the 0x04 prefix followed by X and Y, so for nistp256 that is 65
  // bytes.
  if (point.size() != 1 + 2 * coord || point[0] != 0x04) return false;
  std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group(EC_GROUP_new_by_curve_name(nid), EC_GROUP_free);
  if (!group) return false;
  std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)> p(EC_POINT_new(group.get()), EC_POINT_free);
  if (!p) return false;
  // Decoding checks that the point lies on the curve.
  if (EC_POINT_oct2point(group.get(), p.get(), reinterpret_cast<const unsigned char*>(point.data()), point.size(),
                         nullptr) != 1) {
    return false;
  }
  // The point at infinity decodes but is refused as a public key.
  return EC_POINT_is_at_infinity(group.get(), p.get()) == 0;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // The early return on a length mismatch is why timing may reveal lengths but not contents.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tb
