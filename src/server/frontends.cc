// The program's front ends behind the listener interface.
#include "server/listener.h"

namespace tb::server {

// The FTP/FTPS and SFTP front ends are wired in here; until a front end is
// part of the program, building a server of its protocol fails cleanly.
Result<std::unique_ptr<listener>> newFTP(const Params& p, const keys::TlsCertificate*) {
  return Error::New(ErrorKind::kUnsupported, p.server.Protocol + " front end is not part of this program");
}

Result<std::unique_ptr<listener>> newSFTP(const Params& p, const keys::SshHostKey&) {
  return Error::New(ErrorKind::kUnsupported, p.server.Protocol + " front end is not part of this program");
}

}  // namespace tb::server
