#include "sftpd/tcp_rtt.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>

namespace tb::sftpd {

std::chrono::microseconds TcpRoundTrip(int fd) {
  tcp_info ti{};
  socklen_t len = sizeof ti;
  if (fd < 0 || ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &len) != 0) return std::chrono::microseconds(0);
  // An upload's sender estimate comes from the few replies sent back; the
  // receiver's from the data itself.
  return std::chrono::microseconds(std::max(ti.tcpi_rtt, ti.tcpi_rcv_rtt));
}

}  // namespace tb::sftpd
