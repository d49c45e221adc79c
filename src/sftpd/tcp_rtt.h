// The kernel's round-trip estimate of a TCP connection.
#ifndef TB_SFTPD_TCP_RTT_H_
#define TB_SFTPD_TCP_RTT_H_

#include <chrono>

namespace tb::sftpd {

// The smoothed round trip of the TCP connection on `fd` (the larger of the
// sender's and the receiver's estimate), or 0 when it cannot be told.
std::chrono::microseconds TcpRoundTrip(int fd);

}  // namespace tb::sftpd

#endif  // TB_SFTPD_TCP_RTT_H_
