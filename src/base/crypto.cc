#include "base/crypto.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace tb {

Error RandomBytes(void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    const ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno(errno, "random source");
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
  return Error();
}

std::string HexEncode(std::string_view bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = kHex[b >> 4];
    out[2 * i + 1] = kHex[b & 15];
  }
  return out;
}

Result<std::string> RandomHex(size_t n) {
  std::string raw(n, '\0');
  if (Error e = RandomBytes(raw.data(), n); !e.ok()) return e;
  return HexEncode(raw);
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
  for (size_t i = 7; i < hash.size(); ++i) {
    if (kAlphabet.find(hash[i]) == std::string_view::npos) return -1;
  }
  return cost;
}

Result<std::string> BcryptHash(std::string_view password, int cost) {
  if (password.size() > 72) return Error::New(ErrorKind::kInvalidArgument, "bcrypt: password length exceeds 72 bytes");
  if (password.find('\0') != std::string_view::npos) {
    return Error::New(ErrorKind::kInvalidArgument, "bcrypt: password contains a NUL character");
  }
  unsigned char rnd[16];
  if (Error e = RandomBytes(rnd, sizeof rnd); !e.ok()) return e;
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2a$", static_cast<unsigned long>(cost), reinterpret_cast<const char*>(rnd), sizeof rnd,
                       setting, sizeof setting) == nullptr) {
    return Error::FromErrno(errno, "bcrypt");
  }
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  const std::string pw(password);
  const char* out = crypt_rn(pw.c_str(), setting, data.get(), sizeof(crypt_data));
  if (out == nullptr || out[0] == '*') return Error::New("bcrypt: hashing failed");
  std::string result(out);
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  return result;
}

Error BcryptCompare(std::string_view hash, std::string_view password) {
  if (BcryptCost(hash) < 0) {
    return Error::New(ErrorKind::kInvalidArgument, "bcrypt: hashedSecret is not a valid bcrypt hash");
  }
  // bcrypt reads at most 72 bytes; a longer password can never have been
  // hashed by us, and a NUL would end it early.
  if (password.size() > 72 || password.find('\0') != std::string_view::npos) {
    return Error::New(ErrorKind::kPermission, "bcrypt: hashedPassword is not the hash of the given password");
  }
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  const std::string pw(password);
  const std::string setting(hash);
  const char* out = crypt_rn(pw.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  const bool match = out != nullptr && out[0] != '*' && ConstantTimeEqual(out, hash);
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  if (!match) return Error::New(ErrorKind::kPermission, "bcrypt: hashedPassword is not the hash of the given password");
  return Error();
}

std::string Sha256Hex(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return HexEncode(std::string_view(reinterpret_cast<char*>(md), sizeof md));
}

std::string HmacSha256Hex(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), md, &len);
  return HexEncode(std::string_view(reinterpret_cast<char*>(md), len));
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tb
