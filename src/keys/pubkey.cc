// Account public keys read by libssh: their fingerprints and the comparison
// with the key a client offers at login.
#include <libssh/libssh.h>

#include <memory>

#include "keys/keys.h"

namespace tb::keys {
namespace {

struct KeyFree {
  void operator()(ssh_key k) const { ssh_key_free(k); }
};
using KeyPtr = std::unique_ptr<ssh_key_struct, KeyFree>;

KeyPtr Import(std::string_view type, std::string_view base64) {
  const std::string b64(base64);
  const std::string name(type);
  ssh_key key = nullptr;
  if (ssh_pki_import_pubkey_base64(b64.c_str(), ssh_key_type_from_name(name.c_str()), &key) != SSH_OK) return nullptr;
  KeyPtr k(key);
  // The type inside the key must be the one the line names.
  const char* got = ssh_key_type_to_char(ssh_key_type(key));
  if (got == nullptr || name != got) return nullptr;
  return k;
}

}  // namespace

Result<PublicKeyInfo> DescribePublicKey(std::string_view type, std::string_view base64) {
  KeyPtr key = Import(type, base64);
  if (!key) return Error::New(ErrorKind::kInvalidArgument, "public key: not readable as " + std::string(type));
  unsigned char* hash = nullptr;
  size_t len = 0;
  if (ssh_get_publickey_hash(key.get(), SSH_PUBLICKEY_HASH_SHA256, &hash, &len) != SSH_OK) {
    return Error::New("public key: cannot hash it");
  }
  char* fp = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, len);
  ssh_clean_pubkey_hash(&hash);
  if (fp == nullptr) return Error::New("public key: cannot print its fingerprint");
  PublicKeyInfo info;
  info.type = ssh_key_type_to_char(ssh_key_type(key.get()));
  info.fingerprint = fp;
  ssh_string_free_char(fp);
  return info;
}

bool SamePublicKey(ssh_key_struct* offered, std::string_view type, std::string_view base64) {
  if (offered == nullptr) return false;
  KeyPtr key = Import(type, base64);
  return key && ssh_key_cmp(key.get(), offered, SSH_KEY_CMP_PUBLIC) == 0;
}

}  // namespace tb::keys
