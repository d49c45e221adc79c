// The SSH host key: loading any PEM private key the SSH transport reads, or
// creating an Ed25519 key in OpenSSH's format.
#include <libssh/libssh.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstring>

#include "keys/files.h"
#include "keys/keys.h"

namespace tb::keys {
namespace {

struct KeyFree {
  void operator()(ssh_key k) const { ssh_key_free(k); }
};
using KeyPtr = std::unique_ptr<ssh_key_struct, KeyFree>;

// Refuses every passphrase request: host keys must be unencrypted, and the
// server must never wait on a terminal prompt.
int NoPassphrase(const char*, char*, size_t, int, int, void*) { return -1; }

constexpr std::string_view kOpenSSHBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr std::string_view kOpenSSHEnd = "-----END OPENSSH PRIVATE KEY-----";

// The base64 body of an OpenSSH private key, without line breaks.
std::string OpenSSHBody(std::string_view pem) {
  const size_t b = pem.find(kOpenSSHBegin);
  const size_t e = pem.find(kOpenSSHEnd);
  std::string body;
  if (b == std::string_view::npos || e == std::string_view::npos || e < b) return body;
  for (char c : pem.substr(b + kOpenSSHBegin.size(), e - b - kOpenSSHBegin.size())) {
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') body.push_back(c);
  }
  return body;
}

// Re-armours an OpenSSH private key with 70 base64 characters a line, as
// OpenSSH itself writes it.
std::string Rewrap(std::string_view pem) {
  const std::string body = OpenSSHBody(pem);
  if (body.empty()) return std::string(pem);
  std::string out(kOpenSSHBegin);
  out.push_back('\n');
  for (size_t i = 0; i < body.size(); i += 70) {
    out.append(body, i, 70);
    out.push_back('\n');
  }
  out.append(kOpenSSHEnd);
  out.push_back('\n');
  return out;
}

// True when an OpenSSH private key names a cipher other than "none".
bool OpenSSHEncrypted(std::string_view pem) {
  std::string body = OpenSSHBody(pem);
  // Only the header is needed: magic, then the cipher name as an SSH string.
  body.resize(std::min<size_t>(body.size(), 64) / 4 * 4);
  if (body.empty()) return false;
  unsigned char raw[64];
  const int n = EVP_DecodeBlock(raw, reinterpret_cast<const unsigned char*>(body.data()), static_cast<int>(body.size()));
  static constexpr char kMagic[] = "openssh-key-v1";  // followed by a NUL byte
  constexpr size_t kMagicLen = sizeof kMagic;
  if (n < static_cast<int>(kMagicLen + 4) || std::memcmp(raw, kMagic, kMagicLen) != 0) return false;
  const uint32_t len = (uint32_t{raw[kMagicLen]} << 24) | (uint32_t{raw[kMagicLen + 1]} << 16) |
                       (uint32_t{raw[kMagicLen + 2]} << 8) | uint32_t{raw[kMagicLen + 3]};
  const size_t start = kMagicLen + 4;
  if (len > static_cast<size_t>(n) - start) return true;  // a name longer than "none"
  return std::string_view(reinterpret_cast<const char*>(raw + start), len) != "none";
}

// Why a key that did not parse was refused.
std::string ParseFailure(std::string_view pem) {
  if (pem.find("-----BEGIN ") == std::string_view::npos) return "ssh: no key found";
  if (pem.find("ENCRYPTED") != std::string_view::npos) return "ssh: this private key is passphrase protected";
  if (OpenSSHEncrypted(pem)) return "ssh: this private key is passphrase protected";
  return "ssh: cannot parse private key";
}

Result<KeyPtr> Import(std::string_view pem) {
  // libssh wants a C string: a NUL inside the text would cut it short, so
  // such text is refused rather than half read.
  if (pem.find('\0') != std::string_view::npos) return Error::New(ErrorKind::kInvalidArgument, "ssh: no key found");
  const std::string text(pem);
  ssh_key key = nullptr;
  if (ssh_pki_import_privkey_base64(text.c_str(), nullptr, NoPassphrase, nullptr, &key) != SSH_OK || key == nullptr) {
    ssh_key_free(key);
    return Error::New(ErrorKind::kInvalidArgument, ParseFailure(pem));
  }
  KeyPtr owned(key);
  if (ssh_key_is_private(key) != 1) return Error::New(ErrorKind::kInvalidArgument, "ssh: not a private key");
  return owned;
}

}  // namespace

Result<ssh_key_struct*> SshHostKey::NewKey() const {
  auto k = Import(pem_);
  if (!k.ok()) return k.error().Wrap(path_);
  return k->release();
}

Result<SshHostKey> ParseHostKey(const std::string& path, std::string_view pem) {
  auto key = Import(pem);
  if (!key.ok()) return key.error().Wrap(path);
  SshHostKey out;
  out.path_ = path;
  out.pem_ = std::string(pem);
  const char* type = ssh_key_type_to_char(ssh_key_type(key->get()));
  out.type_ = type != nullptr ? type : "";
  if (ssh_key_type(key->get()) == SSH_KEYTYPE_ECDSA_P256 || ssh_key_type(key->get()) == SSH_KEYTYPE_ECDSA_P384 ||
      ssh_key_type(key->get()) == SSH_KEYTYPE_ECDSA_P521) {
    const char* name = ssh_pki_key_ecdsa_name(key->get());
    if (name != nullptr) out.type_ = name;
  }
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key->get(), &b64) == SSH_OK && b64 != nullptr) {
    out.public_ = out.type_ + " " + b64;
  }
  ssh_string_free_char(b64);
  return out;
}

Result<SshHostKey> HostKey(const std::string& dataDir, const std::string& hostKeyFile) {
  const bool named = !hostKeyFile.empty();
  const std::string path = named ? hostKeyFile : JoinPath(dataDir, kHostKeyFile);
  auto data = ReadSmallFile(path);
  if (data.ok()) return ParseHostKey(path, *data);
  if (named || !data.error().Is(ErrorKind::kNotFound)) return data.error();

  ssh_key raw = nullptr;
  if (ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &raw) != SSH_OK || raw == nullptr) {
    ssh_key_free(raw);
    return Error::New("generating host key: ssh_pki_generate failed");
  }
  KeyPtr key(raw);
  char* b64 = nullptr;
  if (ssh_pki_export_privkey_base64(key.get(), nullptr, nullptr, nullptr, &b64) != SSH_OK || b64 == nullptr) {
    ssh_string_free_char(b64);
    return Error::New("encoding host key: ssh_pki_export_privkey_base64 failed");
  }
  const std::string pem = Rewrap(b64);
  ssh_string_free_char(b64);
  if (Error e = writePrivate(path, pem); !e.ok()) return e;
  return ParseHostKey(path, pem);
}

}  // namespace tb::keys
