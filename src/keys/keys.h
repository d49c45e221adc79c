// Key material for the servers: the TLS certificate of the FTPS servers and
// the administration page, the SSH host key of the SFTP servers, and the
// reading of the accounts' SSH public keys.
//
// Each comes from files the configuration names, or from fixed files in the
// data folder ("ftps-cert.pem", "ftps-key.pem", "sftp-host-key") that are
// created on first use and reused unchanged ever after. Nothing is kept in
// memory between calls: every call reads (or creates) its files anew.
//
// Thread-safety: the functions may be called from any thread. The returned
// values are immutable and may be shared between threads.
#ifndef TB_KEYS_KEYS_H_
#define TB_KEYS_KEYS_H_

#include <openssl/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

struct ssh_key_struct;

namespace tb::keys {

// File names in the data folder.
inline constexpr char kCertFile[] = "ftps-cert.pem";
inline constexpr char kKeyFile[] = "ftps-key.pem";
inline constexpr char kHostKeyFile[] = "sftp-host-key";

// A certificate chain with its private key, ready for a TLS server.
struct TlsCertificate {
  std::shared_ptr<X509> leaf;                // the first certificate
  std::vector<std::shared_ptr<X509>> chain;  // the certificates after it
  std::shared_ptr<EVP_PKEY> key;             // matches leaf
};

// The certificate: from the named files when certFile is set (nothing is
// generated for named files), else from the data folder, creating a
// self-signed pair there when either file is missing. Damaged or mismatched
// files give the loader's error and are left alone.
Result<TlsCertificate> Certificate(const std::string& dataDir, const std::string& certFile, const std::string& keyFile);

// A server SSL_CTX with the certificate and a minimum of TLS 1.2. The
// caller owns the context (SSL_CTX_free).
Result<SSL_CTX*> NewServerContext(const TlsCertificate& cert);

// The certificate in PEM form (leaf first) and the key as PKCS #8 PEM.
struct PemPair {
  std::string cert;
  std::string key;
};

// A new self-signed certificate for this machine (ECDSA P-256, valid from
// one hour ago for five years, "localhost" and the host name as DNS names,
// 127.0.0.1 and ::1 as IP addresses).
Result<PemPair> selfSigned();
// The same with a chosen host name (empty: none), for tests.
Result<PemPair> selfSignedFor(const std::string& hostname);

// Parses a certificate chain and key from PEM text, checking that they
Result<TlsCertificate> ParsePair(std::string_view certPem, std::string_view keyPem);

// The SSH host key.
class SshHostKey {
 public:
  // The file the key came from.
  const std::string& path() const { return path_; }
  // The key's algorithm name ("ssh-ed25519", "ssh-rsa", ...).
  const std::string& type() const { return type_; }
  // The public key in authorized_keys form ("ssh-ed25519 AAAA...").
  const std::string& PublicKey() const { return public_; }
  // A fresh private key object, owned by the caller (ssh_key_free). libssh
  // takes ownership of keys given to a bind with SSH_BIND_OPTIONS_IMPORT_KEY
  // and frees them with the bind, so each bind needs its own copy.
  Result<ssh_key_struct*> NewKey() const;

 private:
  friend Result<SshHostKey> HostKey(const std::string&, const std::string&);
  friend Result<SshHostKey> ParseHostKey(const std::string&, std::string_view);
  std::string path_;
  std::string type_;
  std::string public_;
  std::string pem_;  // the private key as read (or as written when created)
};

// The host key: the named file (never generated), else "sftp-host-key" in
// the data folder, created on first use as an Ed25519 key in OpenSSH's
// unencrypted private-key format with an empty comment.
Result<SshHostKey> HostKey(const std::string& dataDir, const std::string& hostKeyFile);
// Parses a private key in any PEM form the SSH transport reads (OpenSSH,
// PKCS #1, SEC 1, PKCS #8; unencrypted). Errors are "<path>: <cause>".
Result<SshHostKey> ParseHostKey(const std::string& path, std::string_view pem);

// An account's public key as libssh reads it.
struct PublicKeyInfo {
  std::string type;         // "ssh-ed25519", "ecdsa-sha2-nistp256" ..., "ssh-rsa"
  std::string fingerprint;  // "SHA256:" and the unpadded base64 of its SHA-256, as ssh-keygen -l prints it
};
// The key of an authorized_keys line, given its type word and base64 text.
// Fails when libssh cannot read it as a key of that type.
Result<PublicKeyInfo> DescribePublicKey(std::string_view type, std::string_view base64);
// Whether the key a client offered is the one of an authorized_keys line
// (its type word and base64 text). False when the line cannot be read.
bool SamePublicKey(ssh_key_struct* offered, std::string_view type, std::string_view base64);

// Writes a private key file: creates the folder of path with all missing
// parents (mode 0700), then writes data to path with mode 0600.
Error writePrivate(const std::string& path, std::string_view data);

}  // namespace tb::keys

#endif  // TB_KEYS_KEYS_H_
