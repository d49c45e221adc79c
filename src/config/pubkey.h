// Reading the public keys an account may log in with: lines in the form of
// OpenSSH's authorized_keys files ("ssh-ed25519 AAAA... comment").
//
// The reader is strict and bounded: the line holds exactly a key type, the
// key in base64 and an optional comment; options before the key type
// (from="...", no-pty ...) are refused rather than ignored, since this
// server would not honour them. The key data is decoded and its structure
// checked (the type inside it, the curve and point of an ECDSA key, the
// size of an RSA key), so that a damaged line is reported when it is saved
// rather than found unusable at login.
//
// Pure functions of their input; thread-safe.
#ifndef TB_CONFIG_PUBKEY_H_
#define TB_CONFIG_PUBKEY_H_

#include <string>
#include <string_view>

#include "base/error.h"

namespace tb::config {

// The longest key line accepted, in bytes: a 16384-bit RSA key takes
// about 2.8 KB.
constexpr size_t kMaxKeyLineBytes = 8192;
// Keys of one account.
constexpr size_t kMaxKeysPerAccount = 100;
constexpr int kMinRsaBits = 2048;
constexpr int kMaxRsaBits = 16384;

struct AuthorizedKey {
  std::string type;     // "ssh-ed25519", "ecdsa-sha2-nistp256" ..., "ssh-rsa"
  std::string base64;   // the key as written
  std::string blob;     // the key decoded: the SSH wire form
  std::string comment;  // what follows the key, trimmed; may be empty
  int bits = 0;         // 256 for Ed25519, the curve size for ECDSA, the modulus size for RSA
};

// Reads one line. Blanks (spaces, tabs, a carriage return) around it are
// ignored. The error (kInvalidConfig) says what is wrong in a sentence
// fragment meant to follow "line N: ", such as "options before the key type
// are not accepted".
Result<AuthorizedKey> ParseAuthorizedKey(std::string_view line);

// Whether a word names a key type this reader accepts.
bool AcceptedKeyType(std::string_view word);

}  // namespace tb::config

#endif  // TB_CONFIG_PUBKEY_H_
