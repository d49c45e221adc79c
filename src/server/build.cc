// Building one server by its protocol word.
#include "base/quote.h"
#include "keys/keys.h"
#include "server/server.h"

namespace tb::server {

Result<std::unique_ptr<listener>> build(const Params& p, const std::string& dataDir, const Options& options) {
  const std::string& proto = p.server.Protocol;
  if (proto == "ftp" || proto == "ftps") {
    // Every FTPS server loads its own certificate, so that a changed file
    // is picked up by the next start.
    std::optional<keys::TlsCertificate> cert;
    if (proto == "ftps") {
      auto c = keys::Certificate(dataDir, p.server.CertFile, p.server.KeyFile);
      if (!c.ok()) return c.error().Wrap("certificate");
      cert = std::move(c).value();
    }
    const keys::TlsCertificate* certp = cert ? &*cert : nullptr;
    return options.ftp ? options.ftp(p, certp) : newFTP(p, certp);
  }
  if (proto == "sftp") {
    auto key = keys::HostKey(dataDir, p.server.HostKeyFile);
    if (!key.ok()) return key.error().Wrap("host key");
    return options.sftp ? options.sftp(p, *key) : newSFTP(p, *key);
  }
  return Error::New(ErrorKind::kInvalidArgument, "unknown protocol " + Quote(proto));
}

}  // namespace tb::server
