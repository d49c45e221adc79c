#include "platform/password.h"

#include <crypt.h>
#include <openssl/crypto.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/random.h"

namespace tb::platform {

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

}  // namespace tb::platform
