#include "ftpd/engine/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <string>

namespace tb::ftpd::engine {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

const unsigned char kSessionContext[] = "tarnbay-ftp";

}  // namespace

std::string TLSErrorText() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown tls error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

std::string NewSessionContext() {
  unsigned char buf[16];
  if (RAND_bytes(buf, sizeof buf) != 1) {
    ERR_clear_error();
    return {};
  }
  return std::string(reinterpret_cast<const char*>(buf), sizeof buf);
}

std::shared_ptr<TLSConfig> TLSConfig::Adopt(SSL_CTX* ctx) {
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // A peer that closes TCP without close_notify ends the stream like a
  // plain connection: FTP marks the end of a transfer by closing, and
  // common clients skip close_notify on data connections. A connection
  // that must not take a cut stream for a whole one turns this off for
  // itself (TLSOptions::require_close_notify).
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Data connections resume the control connection's session: keep a
  // server-side cache and tickets, under one context id.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER);
  SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1);
  SSL_CTX_set_timeout(ctx, 3600);
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                            SSL_MODE_RELEASE_BUFFERS);
  return std::shared_ptr<TLSConfig>(new TLSConfig(ctx));
}

Result<std::shared_ptr<TLSConfig>> TLSConfig::FromPEM(std::string_view cert_pem, std::string_view key_pem) {
  SSL_CTX* raw = SSL_CTX_new(TLS_server_method());
  if (raw == nullptr) return Error::New("tls: " + TLSErrorText());
  auto cfg = Adopt(raw);
  SSL_CTX* ctx = cfg->ctx();

  std::unique_ptr<BIO, BioFree> cb(BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())));
  if (!cb) return Error::New("tls: " + TLSErrorText());
  std::unique_ptr<X509, X509Free> leaf(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
  if (!leaf) return Error::New(ErrorKind::kInvalidArgument, "tls: certificate: " + TLSErrorText());
  if (SSL_CTX_use_certificate(ctx, leaf.get()) != 1) {
    return Error::New(ErrorKind::kInvalidArgument, "tls: certificate: " + TLSErrorText());
  }
  // The rest of the chain, if any.
  while (X509* extra = PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr)) {
    if (SSL_CTX_add0_chain_cert(ctx, extra) != 1) {
      X509_free(extra);
      return Error::New(ErrorKind::kInvalidArgument, "tls: certificate chain: " + TLSErrorText());
    }
  }
  ERR_clear_error();  // the end of the PEM stream

  std::unique_ptr<BIO, BioFree> kb(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
  if (!kb) return Error::New("tls: " + TLSErrorText());
  std::unique_ptr<EVP_PKEY, PkeyFree> key(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
  if (!key) return Error::New(ErrorKind::kInvalidArgument, "tls: private key: " + TLSErrorText());
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    return Error::New(ErrorKind::kInvalidArgument, "tls: private key: " + TLSErrorText());
  }
  return cfg;
}

}  // namespace tb::ftpd::engine
