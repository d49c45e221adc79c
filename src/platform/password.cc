// bcrypt's rules, the same on every system, over each system's library.
#include "platform/password.h"

#include <openssl/crypto.h>

#include <string>
#include <string_view>

#include "platform/bcrypt_run.h"
#include "platform/random.h"

namespace tb::platform {

Result<std::string> BcryptHash(std::string_view password, int cost) {
  if (password.size() > 72) return Error::New(ErrorKind::kInvalidArgument, "bcrypt: password length exceeds 72 bytes");
  if (password.find('\0') != std::string_view::npos) {
    return Error::New(ErrorKind::kInvalidArgument, "bcrypt: password contains a NUL character");
  }
  if (cost < 4 || cost > 31) {
    return Error::New(ErrorKind::kInvalidArgument, "bcrypt: cost " + std::to_string(cost) + " is outside 4..31");
  }
  unsigned char rnd[16];
  if (Error e = RandomBytes(rnd, sizeof rnd); !e.ok()) return e;
  std::string setting;
  if (!detail::BcryptSetting(cost, rnd, &setting)) return Error::New("bcrypt: making a salt failed");
  std::string out;
  if (!detail::BcryptRun(password, setting, &out)) return Error::New("bcrypt: hashing failed");
  return out;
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
  std::string out;
  const bool match = detail::BcryptRun(password, hash, &out) && ConstantTimeEqual(out, hash);
  OPENSSL_cleanse(out.data(), out.size());
  if (!match) return Error::New(ErrorKind::kPermission, "bcrypt: hashedPassword is not the hash of the given password");
  return Error();
}

}  // namespace tb::platform
