#pragma once

#include <netinet/in.h>
#include <linux/tcp.h>  // tcp_info with the byte counters
#include <sys/socket.h>

namespace morvia::testsupport {

// The kernel's own figures of a TCP socket, the truth the reports are held to.
inline tcp_info TcpInfo(int fd) {
  tcp_info ti{};
  socklen_t len = sizeof ti;
  getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &len);
  return ti;
}

}  // namespace morvia::testsupport
