// TLSConfig: the server-side TLS setup the engine uses for control and data
// connections (one certificate, TLS 1.2 minimum, a session cache so that
// data connections can resume the control connection's session).
//
// Immutable after construction and shared between threads; the OpenSSL
// context it owns is safe for concurrent SSL_new.
#ifndef TB_FTPD_ENGINE_TLS_H_
#define TB_FTPD_ENGINE_TLS_H_

#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tb::ftpd::engine {

class TLSConfig {
 public:
  // Takes over a context made elsewhere (one reference is adopted) and
  // applies the engine's floor: TLS 1.2 minimum, no renegotiation, a
  // server session cache and session id context.
  // REQUIRES: ctx holds a certificate and key.
  static std::shared_ptr<TLSConfig> Adopt(SSL_CTX* ctx);

  SSL_CTX* ctx() const { return ctx_.get(); }

 private:
  struct CtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
  };
  explicit TLSConfig(SSL_CTX* ctx) : ctx_(ctx) {}
  std::unique_ptr<SSL_CTX, CtxFree> ctx_;
};

// The text of the oldest queued OpenSSL error (and clears the queue).
std::string TLSErrorText();

// A fresh random session id context (16 bytes) for the TLS connections of
// one client: sessions made under it resume only on connections that carry
// the same context (see TLSOptions). Empty when the random source fails.
std::string NewSessionContext();

}  // namespace tb::ftpd::engine

#endif  // TB_FTPD_ENGINE_TLS_H_
