#include "platform/password.h"

#include <openssl/crypto.h>
#include <tb_bcrypt.h>

#include "platform/random.h"

namespace tb::platform {

Result<std::string> BcryptHash(std::string_view password, int cost) {
  if (password.size() > 72) return Error::New(ErrorKind::kInvalidArgument, "bcrypt: password length exceeds 72 bytes");
  if (password.find('\0') != std::string_view::npos) {
    return Error::New(ErrorKind::kInvalidArgument, "bcrypt: password contains a NUL character");
  }
  unsigned char rnd[16];
  if (Error e = RandomBytes(rnd, sizeof rnd); !e.ok()) return e;
  char setting[TB_BCRYPT_OUTPUT_SIZE];
  if (cost < 4 || cost > 31 ||
      tb_bcrypt_gensalt_2a(static_cast<unsigned long>(cost), rnd, setting, sizeof setting) != 0) {
    return Error::New(ErrorKind::kInvalidArgument, "bcrypt: cost " + std::to_string(cost) + " is outside 4..31");
  }
  const std::string pw(password);
  char out[TB_BCRYPT_OUTPUT_SIZE];
  if (tb_bcrypt_hash(pw.c_str(), setting, out, sizeof out) != 0) return Error::New("bcrypt: hashing failed");
  std::string result(out);
  OPENSSL_cleanse(out, sizeof out);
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
  const std::string pw(password);
  const std::string setting(hash);
  char out[TB_BCRYPT_OUTPUT_SIZE];
  const bool match = tb_bcrypt_hash(pw.c_str(), setting.c_str(), out, sizeof out) == 0 && ConstantTimeEqual(out, hash);
  OPENSSL_cleanse(out, sizeof out);
  if (!match) return Error::New(ErrorKind::kPermission, "bcrypt: hashedPassword is not the hash of the given password");
  return Error();
}

}  // namespace tb::platform
