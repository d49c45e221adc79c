#include "ftpd/engine/tls.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <string>

namespace tb::ftpd::engine {
namespace {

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

}  // namespace tb::ftpd::engine
