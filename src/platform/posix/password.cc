// bcrypt from libxcrypt.
#include <crypt.h>
#include <openssl/crypto.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "platform/bcrypt_run.h"

namespace tb::platform::detail {

// Builds a "$2a$" bcrypt setting from cost and the 16 random bytes through libxcrypt; false when
// crypt_gensalt_rn refuses, for example an out-of-range cost, and *setting is then left as it was.
bool BcryptSetting(int cost, const unsigned char (&random)[16], std::string* setting) {
  char buf[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2a$", static_cast<unsigned long>(cost), reinterpret_cast<const char*>(random),
                       sizeof random, buf, sizeof buf) == nullptr) {
    return false;
  }
  *setting = buf;
  return true;
}

// Hashes password under setting into *out; a null result or one starting with '*', libxcrypt's
// failure token, is a failure and leaves *out unchanged, and the work area and the password copy
// are wiped either way.
bool BcryptRun(std::string_view password, std::string_view setting, std::string* out) {
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  std::string pw(password);
  const std::string set(setting);
  const char* r = crypt_rn(pw.c_str(), set.c_str(), data.get(), sizeof(crypt_data));
  const bool ok = r != nullptr && r[0] != '*';
  if (ok) *out = r;
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  OPENSSL_cleanse(pw.data(), pw.size());
  return ok;
}

}  // namespace tb::platform::detail
