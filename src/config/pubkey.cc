// Reading authorized_keys lines: the words of the line, the base64 text and
// the SSH wire form of each accepted key type.
#include "config/pubkey.h"

#include <array>
#include <cstdint>
#include <vector>

#include "base/crypto.h"
#include "base/quote.h"

namespace tb::config {

namespace {

Error Bad(std::string message) { return Error::New(ErrorKind::kInvalidConfig, std::move(message)); }

constexpr std::array<std::string_view, 5> kAccepted = {"ssh-ed25519", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384",
                                                       "ecdsa-sha2-nistp521", "ssh-rsa"};
constexpr const char* kAcceptedList =
    "ssh-ed25519, ecdsa-sha2-nistp256, ecdsa-sha2-nistp384, ecdsa-sha2-nistp521 or ssh-rsa";

// Key types OpenSSH knows that this server does not take: DSA, security
// keys, certificates, and the RSA signature names (an RSA key is written
// "ssh-rsa" whatever it signs with).
bool KnownOtherType(std::string_view w) {
  if (w == "ssh-dss" || w == "rsa-sha2-256" || w == "rsa-sha2-512" || w == "ssh-ed448") return true;
  if (w.starts_with("sk-")) return true;
  return w.ends_with("-cert-v01@openssh.com");
}

// Option words of authorized_keys that take no value.
bool OptionWord(std::string_view w) {
  static constexpr std::array<std::string_view, 15> kWords = {
      "restrict",          "cert-authority",      "no-pty",      "no-agent-forwarding", "no-port-forwarding",
      "no-x11-forwarding", "no-user-rc",          "no-touch-required", "verify-required", "pty",
      "port-forwarding",   "agent-forwarding",    "x11-forwarding", "user-rc", "touch-required"};
  for (auto k : kWords) {
    if (w == k) return true;
  }
  return false;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// The next word of *rest (up to a blank); *rest keeps what follows it.
std::string_view NextWord(std::string_view* rest) {
  std::string_view s = *rest;
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  size_t n = 0;
  while (n < s.size() && !IsBlank(s[n])) ++n;
  *rest = s.substr(n);
  return s.substr(0, n);
}

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with padding; false on any other character, a missing or
// misplaced "=", or a length that is not a multiple of four.
bool DecodeBase64(std::string_view in, std::string* out) {
  out->clear();
  if (in.empty() || in.size() % 4 != 0) return false;
  size_t pad = 0;
  if (in.back() == '=') pad = in[in.size() - 2] == '=' ? 2 : 1;
  out->reserve(in.size() / 4 * 3);
  for (size_t i = 0; i < in.size(); i += 4) {
    uint32_t v = 0;
    const bool last = i + 4 == in.size();
    for (size_t j = 0; j < 4; ++j) {
      const char c = in[i + j];
      int d;
      if (c == '=' && last && j >= 4 - pad) {
        d = 0;
      } else {
        d = Base64Value(c);
        if (d < 0) return false;
      }
      v = (v << 6) | static_cast<uint32_t>(d);
    }
    out->push_back(static_cast<char>(v >> 16));
    if (!last || pad < 2) out->push_back(static_cast<char>((v >> 8) & 0xFF));
    if (!last || pad < 1) out->push_back(static_cast<char>(v & 0xFF));
  }
  return true;
}

// A cursor over the SSH wire form: big-endian uint32 lengths before each
// string, every read checked against what is left.
class WireReader {
 public:
  explicit WireReader(std::string_view data) : rest_(data) {}
  bool String(std::string_view* out) {
    if (rest_.size() < 4) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(rest_.data());
    const uint32_t n = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
    if (rest_.size() - 4 < n) return false;
    *out = rest_.substr(4, n);
    rest_.remove_prefix(4 + static_cast<size_t>(n));
    return true;
  }
  bool Done() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

// The number of significant bits of a positive SSH mpint, or 0 when it is
// empty, zero or negative.
int PositiveBits(std::string_view mpint) {
  if (mpint.empty() || (static_cast<unsigned char>(mpint[0]) & 0x80) != 0) return 0;
  while (!mpint.empty() && mpint[0] == 0) mpint.remove_prefix(1);
  if (mpint.empty()) return 0;
  int top = 0;
  for (auto b = static_cast<unsigned char>(mpint[0]); b != 0; b >>= 1) ++top;
  return static_cast<int>((mpint.size() - 1) * 8) + top;
}

Error Damaged() { return Bad("the key data is damaged"); }

// Checks the body of the key after its type name; sets bits.
Error CheckBody(std::string_view type, WireReader* r, int* bits) {
  if (type == "ssh-ed25519") {
    std::string_view pk;
    if (!r->String(&pk) || pk.size() != 32 || !r->Done()) return Damaged();
    *bits = 256;
    return Error();
  }
  if (type.starts_with("ecdsa-sha2-")) {
    const std::string_view curve = type.substr(11);
    std::string_view name, point;
    if (!r->String(&name) || !r->String(&point) || !r->Done()) return Damaged();
    if (name != curve) return Bad("the key data names the curve " + Quote(name.substr(0, 64)) + ", not " + Quote(curve));
    if (!EcPublicPointValid(curve, point)) return Bad("the key data is damaged: its point is not on the curve");
    *bits = curve == "nistp256" ? 256 : curve == "nistp384" ? 384 : 521;
    return Error();
  }
  // ssh-rsa: the exponent, then the modulus.
  std::string_view e, n;
  if (!r->String(&e) || !r->String(&n) || !r->Done()) return Damaged();
  const int ebits = PositiveBits(e);
  const int nbits = PositiveBits(n);
  if (ebits < 2 || nbits == 0 || ebits > nbits || (static_cast<unsigned char>(e.back()) & 1) == 0) return Damaged();
  if (nbits < kMinRsaBits) {
    return Bad("the RSA key has " + std::to_string(nbits) + " bits; at least " + std::to_string(kMinRsaBits) +
               " are needed");
  }
  if (nbits > kMaxRsaBits) {
    return Bad("the RSA key has " + std::to_string(nbits) + " bits; at most " + std::to_string(kMaxRsaBits) +
               " are accepted");
  }
  *bits = nbits;
  return Error();
}

// What a line that does not start with a key type is: options before one,
// or a type this server does not know.
Error NotAType(std::string_view line, std::string_view first) {
  std::string_view rest = line;
  for (std::string_view w = NextWord(&rest); !w.empty(); w = NextWord(&rest)) {
    if (w.data() != first.data() && (AcceptedKeyType(w) || KnownOtherType(w))) {
      // Names the first option, without its value.
      const std::string_view opt = first.substr(0, first.find_first_of("=,\""));
      bool plain = !opt.empty();
      for (char c : opt) {
        plain = plain && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-');
      }
      std::string named;
      if (plain) {
        const bool value = first.size() > opt.size() && first[opt.size()] == '=';
        named = " (" + std::string(opt) + (value ? "=...)" : ")");
      }
      return Bad("options before the key type are not accepted" + named + "; write the line without them");
    }
  }
  if (OptionWord(first) || first.find_first_of("=,\"") != std::string_view::npos) {
    return Bad("options before the key type are not accepted, and no key type follows them");
  }
  return Bad("unknown key type " + Quote(first.substr(0, 64)) + "; use " + kAcceptedList);
}

}  // namespace

bool AcceptedKeyType(std::string_view word) {
  for (auto k : kAccepted) {
    if (word == k) return true;
  }
  return false;
}

Result<AuthorizedKey> ParseAuthorizedKey(std::string_view line) {
  if (line.size() > kMaxKeyLineBytes) {
    return Bad("the line is longer than " + std::to_string(kMaxKeyLineBytes) + " bytes");
  }
  if (line.find_first_of(std::string_view("\n\0", 2)) != std::string_view::npos) {
    return Bad("one key per line: the text holds a line break or a NUL character");
  }
  line = Trim(line);
  if (line.empty()) return Bad("the line is empty");
  std::string_view rest = line;
  const std::string_view type = NextWord(&rest);
  if (!AcceptedKeyType(type)) {
    if (KnownOtherType(type)) {
      std::string hint = type.starts_with("rsa-sha2-") ? " (an RSA key is written \"ssh-rsa\")" : "";
      return Bad("key type " + Quote(type) + " is not accepted" + hint + "; use " + kAcceptedList);
    }
    return NotAType(line, type);
  }
  AuthorizedKey k;
  k.type = std::string(type);
  const std::string_view data = NextWord(&rest);
  if (data.empty()) return Bad("the key data is missing after " + Quote(type));
  if (!DecodeBase64(data, &k.blob)) return Bad("the key data is not valid base64");
  k.base64 = std::string(data);
  k.comment = std::string(Trim(rest));

  WireReader r(k.blob);
  std::string_view inner;
  if (!r.String(&inner)) return Damaged();
  if (inner != type) {
    return Bad("the key data is a " + Quote(inner.substr(0, 64)) + " key, not " + Quote(type));
  }
  if (Error err = CheckBody(type, &r, &k.bits); !err.ok()) return err;
  return k;
}

}  // namespace tb::config
