// The TLS certificate: loading a PEM pair, making a self-signed one, and
// the server context.
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <ctime>

#include "keys/files.h"
#include "keys/keys.h"
#include "platform/file.h"
#include "platform/random.h"
#include "platform/system.h"

namespace tb::keys {
namespace {

template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using NamePtr = std::unique_ptr<X509_NAME, Deleter<X509_NAME, X509_NAME_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

void FreeGeneralNames(GENERAL_NAMES* g) { GENERAL_NAMES_free(g); }
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES, FreeGeneralNames>>;

// The reason of OpenSSL's most recent error, and the queue emptied.
std::string SslReason() {
  unsigned long code = ERR_peek_last_error();
  std::string out;
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    const char* reason = ERR_reason_error_string(code);
    out = reason != nullptr ? reason : buf;
  } else {
    out = "unknown error";
  }
  ERR_clear_error();
  return out;
}

Error SslError(std::string_view context) { return Error::New(std::string(context) + ": " + SslReason()); }

// Never prompts on a terminal for the password of an encrypted key.
int NoPassword(char*, int, int, void*) { return -1; }

BioPtr MemBio(std::string_view data) {
  // Bounded by the callers (file size cap); the cast cannot truncate.
  return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(std::min<size_t>(data.size(), INT_MAX))));
}

std::string BioText(BIO* bio) {
  char* p = nullptr;
  const long n = BIO_get_mem_data(bio, &p);
  return n > 0 ? std::string(p, static_cast<size_t>(n)) : std::string();
}

std::shared_ptr<X509> Share(X509Ptr x) { return std::shared_ptr<X509>(x.release(), X509_free); }

// Adds an extension built from its structure.
Error AddExt(X509* x, int nid, void* value, bool critical) {
  if (X509_add1_ext_i2d(x, nid, value, critical ? 1 : 0, X509V3_ADD_DEFAULT) != 1) return SslError("certificate extension");
  return {};
}

GENERAL_NAME* DnsName(const std::string& name) {
  GENERAL_NAME* g = GENERAL_NAME_new();
  ASN1_IA5STRING* s = ASN1_IA5STRING_new();
  if (g == nullptr || s == nullptr || ASN1_STRING_set(s, name.data(), static_cast<int>(name.size())) != 1) {
    GENERAL_NAME_free(g);
    ASN1_IA5STRING_free(s);
    return nullptr;
  }
  GENERAL_NAME_set0_value(g, GEN_DNS, s);
  return g;
}

GENERAL_NAME* IpName(const unsigned char* bytes, int n) {
  GENERAL_NAME* g = GENERAL_NAME_new();
  ASN1_OCTET_STRING* s = ASN1_OCTET_STRING_new();
  if (g == nullptr || s == nullptr || ASN1_OCTET_STRING_set(s, bytes, n) != 1) {
    GENERAL_NAME_free(g);
    ASN1_OCTET_STRING_free(s);
    return nullptr;
  }
  GENERAL_NAME_set0_value(g, GEN_IPADD, s);
  return g;
}

// now + 5 calendar years (29 February becomes 1 March, as date arithmetic
// normalises it).
time_t FiveYearsOn(time_t now) {
  using namespace std::chrono;
  const sys_seconds t{seconds(now)};
  const sys_days day = floor<days>(t);
  // A 29 February five years on is no date; as a day count it is 1 March.
  const sys_days later{year_month_day(day) + years(5)};
  return static_cast<time_t>((later + (t - day)).time_since_epoch().count());
}

}  // namespace

Result<TlsCertificate> ParsePair(std::string_view certPem, std::string_view keyPem) {
  ERR_clear_error();
  TlsCertificate out;
  BioPtr cb = MemBio(certPem);
  if (!cb) return SslError("tls");
  for (;;) {
    X509Ptr x(PEM_read_bio_X509(cb.get(), nullptr, NoPassword, nullptr));
    if (!x) break;
    if (!out.leaf) {
      out.leaf = Share(std::move(x));
    } else {
      out.chain.push_back(Share(std::move(x)));
    }
  }
  if (!out.leaf) {
    const unsigned long code = ERR_peek_last_error();
    const bool none = ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE;
    if (none) {
      ERR_clear_error();
      return Error::New(ErrorKind::kInvalidArgument, "tls: failed to find any PEM data in certificate input");
    }
    return Error::New(ErrorKind::kInvalidArgument, "tls: failed to parse certificate: " + SslReason());
  }
  ERR_clear_error();  // the end of the chain is reported as an error too

  BioPtr kb = MemBio(keyPem);
  if (!kb) return SslError("tls");
  KeyPtr key(PEM_read_bio_PrivateKey(kb.get(), nullptr, NoPassword, nullptr));
  if (!key) {
    if (keyPem.find("PRIVATE KEY-----") == std::string_view::npos) {
      ERR_clear_error();
      if (keyPem.find("-----BEGIN CERTIFICATE-----") != std::string_view::npos) {
        return Error::New(ErrorKind::kInvalidArgument,
                          "tls: found a certificate rather than a key in the PEM for the private key");
      }
      return Error::New(ErrorKind::kInvalidArgument, "tls: failed to find any PEM data in key input");
    }
    return Error::New(ErrorKind::kInvalidArgument, "tls: failed to parse private key: " + SslReason());
  }
  if (X509_check_private_key(out.leaf.get(), key.get()) != 1) {
    ERR_clear_error();
    return Error::New(ErrorKind::kInvalidArgument, "tls: private key does not match public key");
  }
  out.key = std::shared_ptr<EVP_PKEY>(key.release(), EVP_PKEY_free);
  return out;
}

namespace {

Result<TlsCertificate> LoadPair(const std::string& certFile, const std::string& keyFile) {
  auto cert = ReadSmallFile(certFile);
  if (!cert.ok()) return cert.error();
  auto key = ReadSmallFile(keyFile);
  if (!key.ok()) return key.error();
  return ParsePair(*cert, *key);
}

}  // namespace

Result<TlsCertificate> Certificate(const std::string& dataDir, const std::string& certFile, const std::string& keyFile) {
  if (!certFile.empty()) return LoadPair(certFile, keyFile);
  const std::string certPath = JoinPath(dataDir, kCertFile);
  const std::string keyPath = JoinPath(dataDir, kKeyFile);
  auto loaded = LoadPair(certPath, keyPath);
  if (loaded.ok() || !loaded.error().Is(ErrorKind::kNotFound)) return loaded;

  auto made = selfSigned();
  if (!made.ok()) return made.error().Rewrite("creating self-signed certificate: " + made.error().message());
  if (Error e = writePrivate(keyPath, made->key); !e.ok()) return e;
  if (Error e = platform::WriteFileAtomic(certPath, made->cert, 0644); !e.ok()) return e;
  return ParsePair(made->cert, made->key);
}

Result<PemPair> selfSigned() { return selfSignedFor(platform::HostName()); }

Result<PemPair> selfSignedFor(const std::string& hostname) {
  ERR_clear_error();
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return SslError("generating key");

  // A serial below 2^127: 16 random bytes with the top bit cleared.
  unsigned char serial[16];
  if (Error e = platform::RandomBytes(serial, sizeof serial); !e.ok()) return e;
  serial[0] &= 0x7F;
  BnPtr bn(BN_bin2bn(serial, sizeof serial, nullptr));
  if (!bn) return SslError("serial number");

  std::vector<std::string> names = {"localhost"};
  if (!hostname.empty() && hostname != "localhost") names.push_back(hostname);

  X509Ptr x(X509_new());
  if (!x) return SslError("certificate");
  if (X509_set_version(x.get(), X509_VERSION_3) != 1 ||
      BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(x.get())) == nullptr) {
    return SslError("certificate");
  }
  NamePtr subject(X509_NAME_new());
  if (!subject ||
      X509_NAME_add_entry_by_NID(subject.get(), NID_commonName, MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(names.back().data()),
                                 static_cast<int>(names.back().size()), -1, 0) != 1 ||
      X509_set_subject_name(x.get(), subject.get()) != 1 || X509_set_issuer_name(x.get(), subject.get()) != 1) {
    return SslError("certificate subject");
  }
  const time_t now = ::time(nullptr);
  if (ASN1_TIME_set(X509_getm_notBefore(x.get()), now - 3600) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(x.get()), FiveYearsOn(now)) == nullptr) {
    return SslError("certificate validity");
  }
  if (X509_set_pubkey(x.get(), key.get()) != 1) return SslError("certificate key");

  // Key usage: digital signature.
  {
    std::unique_ptr<ASN1_BIT_STRING, Deleter<ASN1_BIT_STRING, ASN1_BIT_STRING_free>> ku(ASN1_BIT_STRING_new());
    if (!ku || ASN1_BIT_STRING_set_bit(ku.get(), 0, 1) != 1) return SslError("key usage");
    if (Error e = AddExt(x.get(), NID_key_usage, ku.get(), true); !e.ok()) return e;
  }
  // Extended key usage: server authentication.
  {
    std::unique_ptr<EXTENDED_KEY_USAGE, Deleter<EXTENDED_KEY_USAGE, EXTENDED_KEY_USAGE_free>> eku(
        EXTENDED_KEY_USAGE_new());
    ASN1_OBJECT* server_auth = OBJ_nid2obj(NID_server_auth);
    if (!eku || server_auth == nullptr || sk_ASN1_OBJECT_push(eku.get(), server_auth) <= 0) {
      return SslError("extended key usage");
    }
    if (Error e = AddExt(x.get(), NID_ext_key_usage, eku.get(), false); !e.ok()) return e;
  }
  // Basic constraints: present, not a certificate authority.
  {
    std::unique_ptr<BASIC_CONSTRAINTS, Deleter<BASIC_CONSTRAINTS, BASIC_CONSTRAINTS_free>> bc(BASIC_CONSTRAINTS_new());
    if (!bc) return SslError("basic constraints");
    bc->ca = 0;
    if (Error e = AddExt(x.get(), NID_basic_constraints, bc.get(), true); !e.ok()) return e;
  }
  // Subject alternative names.
  {
    NamesPtr gens(GENERAL_NAMES_new());
    if (!gens) return SslError("subject alternative names");
    static const unsigned char kV4Loopback[4] = {127, 0, 0, 1};
    static const unsigned char kV6Loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    std::vector<GENERAL_NAME*> list;
    for (const auto& n : names) list.push_back(DnsName(n));
    list.push_back(IpName(kV4Loopback, 4));
    list.push_back(IpName(kV6Loopback, 16));
    bool ok = true;
    for (GENERAL_NAME* g : list) {
      if (g == nullptr || sk_GENERAL_NAME_push(gens.get(), g) <= 0) {
        GENERAL_NAME_free(g);
        ok = false;
      }
    }
    if (!ok) return SslError("subject alternative names");
    if (Error e = AddExt(x.get(), NID_subject_alt_name, gens.get(), false); !e.ok()) return e;
  }
  if (X509_sign(x.get(), key.get(), EVP_sha256()) <= 0) return SslError("signing certificate");

  BioPtr cb(BIO_new(BIO_s_mem()));
  BioPtr kb(BIO_new(BIO_s_mem()));
  if (!cb || !kb || PEM_write_bio_X509(cb.get(), x.get()) != 1 ||
      PEM_write_bio_PKCS8PrivateKey(kb.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return SslError("encoding certificate");
  }
  return PemPair{BioText(cb.get()), BioText(kb.get())};
}

namespace {
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES128-GCM-SHA256:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-CHACHA20-POLY1305:ECDHE-RSA-AES128-GCM-SHA256";
}  // namespace

Result<SSL_CTX*> NewServerContext(const TlsCertificate& cert) {
  if (!cert.leaf || !cert.key) return Error::New(ErrorKind::kInvalidArgument, "tls: no certificate");
  ERR_clear_error();
  std::unique_ptr<SSL_CTX, Deleter<SSL_CTX, SSL_CTX_free>> ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return SslError("tls");
  if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1) return SslError("tls");
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION);
  // TLS 1.2 suites: forward secrecy and AEAD only (no CBC, no RSA key
  // transport); TLS 1.3 keeps OpenSSL's own list, which is all AEAD.
  if (SSL_CTX_set_cipher_list(ctx.get(), kTls12Ciphers) != 1) return SslError("tls: ciphers");
  if (SSL_CTX_use_certificate(ctx.get(), cert.leaf.get()) != 1) return SslError("tls: certificate");
  for (const auto& c : cert.chain) {
    // add1: the context takes its own reference.
    if (SSL_CTX_add1_chain_cert(ctx.get(), c.get()) != 1) return SslError("tls: certificate chain");
  }
  if (SSL_CTX_use_PrivateKey(ctx.get(), cert.key.get()) != 1) return SslError("tls: private key");
  if (SSL_CTX_check_private_key(ctx.get()) != 1) return SslError("tls");
  return ctx.release();
}

}  // namespace tb::keys
