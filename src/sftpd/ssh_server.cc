#include "sftpd/ssh_server.h"

#include <libssh/libssh.h>
#include <libssh/server.h>

#include "base/refusals.h"
#include "log/events.h"
#include "platform/thread.h"
#include "sftpd/ssh_conn.h"

namespace tb::sftpd {
namespace {

constexpr const char* kKeyExchange =
    "curve25519-sha256,curve25519-sha256@libssh.org,diffie-hellman-group16-sha512,"
    "diffie-hellman-group18-sha512,diffie-hellman-group-exchange-sha256,diffie-hellman-group14-sha256";
constexpr const char* kCiphers =
    "chacha20-poly1305@openssh.com,aes256-gcm@openssh.com,aes128-gcm@openssh.com,aes256-ctr,aes192-ctr,aes128-ctr";
// The plain forms stay for clients without encrypt-then-MAC (libssh2 1.10,
// which curl's sftp uses here).
// Signatures a client may log in with: no RSA with SHA-1 ("ssh-rsa"); an
// RSA key signs with SHA-2. The list is also what the server announces to
// the client (server-sig-algs).
constexpr const char* kPublicKeyTypes =
    "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,rsa-sha2-512,rsa-sha2-256";
constexpr const char* kMacs =
    "hmac-sha2-256-etm@openssh.com,hmac-sha2-512-etm@openssh.com,hmac-sha2-256,hmac-sha2-512";

}  // namespace

std::string_view EndReasonText(EndReason r) {
  switch (r) {
    case EndReason::kClientClosed: return "client closed";
    case EndReason::kHandshakeFailed: return "handshake failed";
    case EndReason::kAuthFailed: return "too many authentication failures";
    case EndReason::kLoginRefused: return "login refused";
    case EndReason::kLoginTimeout: return "login timeout";
    case EndReason::kIdleTimeout: return "idle timeout";
    case EndReason::kKeepaliveTimeout: return "keep-alive timeout";
    case EndReason::kStopped: return "stopped";
    case EndReason::kLimit: return "client broke a limit";
    case EndReason::kError: return "connection error";
  }
  return "unknown";
}

Result<std::unique_ptr<SshServer>> SshServer::New(SshServerOptions options) {
  ssh_key key = nullptr;
  if (options.host_key.empty() && options.new_host_key) {
    auto k = options.new_host_key();
    if (!k.ok()) return k.error().Wrap("ssh host key");
    key = *k;
  } else if (ssh_pki_import_privkey_base64(options.host_key.c_str(), nullptr, nullptr, nullptr, &key) != SSH_OK) {
    return Error::New(ErrorKind::kInvalidArgument, "ssh host key: cannot read the private key");
  }
  ssh_bind bind = ssh_bind_new();
  if (bind == nullptr) {
    ssh_key_free(key);
    return Error::New("ssh server: out of memory");
  }
  bool no = false;
  // No system-wide libssh configuration: this server's settings are its own.
  // Key exchange without the NIST curves, AEAD or counter-mode ciphers,
  // SHA-2 MACs with encrypt-then-MAC first.
  if (ssh_bind_options_set(bind, SSH_BIND_OPTIONS_PROCESS_CONFIG, &no) != SSH_OK ||
      ssh_bind_options_set(bind, SSH_BIND_OPTIONS_BANNER, options.version.c_str()) != SSH_OK ||
      ssh_bind_options_set(bind, SSH_BIND_OPTIONS_KEY_EXCHANGE, kKeyExchange) != SSH_OK ||
      ssh_bind_options_set(bind, SSH_BIND_OPTIONS_CIPHERS_C_S, kCiphers) != SSH_OK ||
      ssh_bind_options_set(bind, SSH_BIND_OPTIONS_CIPHERS_S_C, kCiphers) != SSH_OK ||
      ssh_bind_options_set(bind, SSH_BIND_OPTIONS_HMAC_C_S, kMacs) != SSH_OK ||
      ssh_bind_options_set(bind, SSH_BIND_OPTIONS_HMAC_S_C, kMacs) != SSH_OK ||
      ssh_bind_options_set(bind, SSH_BIND_OPTIONS_PUBKEY_ACCEPTED_KEY_TYPES, kPublicKeyTypes) != SSH_OK) {
    ssh_key_free(key);
    ssh_bind_free(bind);
    return Error::New("ssh server: setting options failed");
  }
  // The bind takes ownership of the key, on success and on failure.
  if (ssh_bind_options_set(bind, SSH_BIND_OPTIONS_IMPORT_KEY, key) != SSH_OK) {
    ssh_bind_free(bind);
    return Error::New(ErrorKind::kInvalidArgument, "ssh host key: key type not usable");
  }
  std::unique_ptr<SshServer> srv(new SshServer(std::move(options)));
  srv->bind_ = bind;
  return srv;
}

SshServer::~SshServer() {
  Stop();
  if (bind_ != nullptr) ssh_bind_free(static_cast<ssh_bind>(bind_));
}

bool SshServer::Track(uint64_t id, platform::NativeSocket s) {
  std::lock_guard<std::mutex> lock(mu_);
  if (stopped_) return false;
  live_[id] = Live{s, false};
  return true;
}

void SshServer::Untrack(uint64_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  live_.erase(id);
}

bool SshServer::Disconnect(uint64_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = live_.find(id);
  if (it == live_.end()) return false;
  // Never close: libssh owns the socket. The entry is removed before
  // libssh closes it, so this cannot reach a reused socket number.
  it->second.ended = true;
  platform::ShutdownSocket(it->second.socket);
  return true;
}

bool SshServer::IsEnded(uint64_t id) const {
  std::lock_guard<std::mutex> lock(mu_);
  if (stopped_) return true;
  auto it = live_.find(id);
  return it == live_.end() || it->second.ended;
}

size_t SshServer::Connections() const {
  std::lock_guard<std::mutex> lock(mu_);
  return live_.size();
}

EndReason SshServer::ServeConnection(platform::Socket socket, ConnMeta meta, const ConnCallbacks& callbacks) {
  // Replies and window adjustments are often small; without this, Nagle's
  // algorithm and delayed acknowledgements stall request/reply exchanges.
  socket.SetNoDelay();
  if (!Track(meta.id, socket.native())) return EndReason::kStopped;
  SshConn conn(this, std::move(meta), callbacks);
  return conn.Run(std::move(socket));
}

Error SshServer::Serve(const std::function<Result<Accepted>()>& accept) {
  for (;;) {
    auto next = accept();
    if (!next.ok()) {
      std::lock_guard<std::mutex> lock(mu_);
      return stopped_ ? Error() : next.error();
    }
    uint64_t id;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopped_) return Error();
      id = next_id_++;
      ++threads_;
    }
    auto a = std::make_shared<Accepted>(std::move(next.value()));
    auto t = platform::Thread::Start(platform::kConnectionStack, [this, id, a] {
      ConnMeta meta;
      meta.id = id;
      meta.remote = a->remote;
      (void)ServeConnection(std::move(a->socket), std::move(meta), options_.callbacks);
      std::lock_guard<std::mutex> lock(mu_);
      if (--threads_ == 0) cv_.notify_all();
    });
    if (!t.ok()) {
      // Only this connection is refused; its socket closes with `a`.
      CountRefusal(Refusal::kNoThread);
      options_.log.Log(log::events::kRefused, {log::Str("remote", a->remote), log::Str("reason", std::string(platform::kNoThreadText)),
                                    log::Str("error", t.error().message())});
      std::lock_guard<std::mutex> lock(mu_);
      if (--threads_ == 0) cv_.notify_all();
      continue;
    }
    t->Detach();
  }
}

void SshServer::Stop() {
  std::unique_lock<std::mutex> lock(mu_);
  stopped_ = true;
  for (auto& [id, live] : live_) {
    live.ended = true;
    platform::ShutdownSocket(live.socket);
  }
  cv_.wait(lock, [this] { return threads_ == 0; });
}

}  // namespace tb::sftpd
