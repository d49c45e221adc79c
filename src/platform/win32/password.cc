// bcrypt from libxcrypt's bcrypt, built with the Windows dependencies.
#include <openssl/crypto.h>
#include <tb_bcrypt.h>

#include <string>
#include <string_view>

#include "platform/bcrypt_run.h"

namespace tb::platform::detail {

// Builds a setting string from cost and 16 random bytes; on failure setting is left unchanged.
bool BcryptSetting(int cost, const unsigned char (&random)[16], std::string* setting) {
  char buf[TB_BCRYPT_OUTPUT_SIZE];
  if (tb_bcrypt_gensalt_2a(static_cast<unsigned long>(cost), random, buf, sizeof buf) != 0) return false;
  *setting = buf;
  return true;
}

// Copies password and setting into strings so they are null-terminated for the C call; out is
// written only when hashing succeeds.
bool BcryptRun(std::string_view password, std::string_view setting, std::string* out) {
  std::string pw(password);
  const std::string set(setting);
  char buf[TB_BCRYPT_OUTPUT_SIZE];
  const bool ok = tb_bcrypt_hash(pw.c_str(), set.c_str(), buf, sizeof buf) == 0;
  if (ok) *out = buf;
  // The output buffer and the password copy are wiped on failure too, so neither stays in stack or
  // freed memory.
  OPENSSL_cleanse(buf, sizeof buf);
  OPENSSL_cleanse(pw.data(), pw.size());
  return ok;
}

}  // namespace tb::platform::detail
