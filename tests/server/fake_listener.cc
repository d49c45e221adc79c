#include "server/fake_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace tb::server::testing {

int dialTCP(const std::string& addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
  if (::inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr) != 1) return -1;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int freePort() {
  auto fd = guard::ListenTCP("127.0.0.1:0");
  if (!fd.ok()) return 0;
  guard::GuardListener l(std::move(fd).value(), nullptr, "tcp");
  return l.Port();
}

}  // namespace tb::server::testing
