/*
 * Address helpers for building and sending probes. ParseIP turns text into family, raw bytes and
 * normalized text; SockAddr and TCPChecksum work from those bytes, and LocalIPPort uses both the
 * parser and SockAddr to ask the kernel for the local end of a route.
 */
#include "traceroute/traceroute/util/net_util.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstring>

#include "lib/util/fd/unique_fd.h"

namespace morvia::util {

result::Result<LocalEnd> LocalIPPort(const std::string& dest) {
  IPAddress d = ParseIP(dest);
  if (!d.Valid()) return result::Error{"Local Check Error: bad address " + dest};
  fd::UniqueFd s(::socket(d.family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!s) return result::Error::FromErrno("udp socket");
  socklen_t len = 0;
  sockaddr_storage sa = d.SockAddr(kLocalProbePort, len);
  // Connecting a UDP socket sends nothing; it makes the kernel choose a route, and with it the
  // source address and port that getsockname reads. The socket closes on return, so the port is
  // not reserved.
  if (connect(s.Get(), reinterpret_cast<sockaddr*>(&sa), len) != 0)
    return result::Error::FromErrno("dial udp");
  sockaddr_storage local{};
  socklen_t llen = sizeof local;
  if (getsockname(s.Get(), reinterpret_cast<sockaddr*>(&local), &llen) != 0) {
    return result::Error::FromErrno("Local Check Error");
  }
  char buf[INET6_ADDRSTRLEN];
  if (local.ss_family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&local);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return LocalEnd{buf, ntohs(in->sin_port)};
  }
  if (local.ss_family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&local);
    inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    return LocalEnd{buf, ntohs(in6->sin6_port)};
  }
  return result::Error{"Local Check Error"};
}

IPAddress ParseIP(const std::string& text) {
  IPAddress a;
  in_addr v4;
  in6_addr v6;
  char buf[INET6_ADDRSTRLEN];
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    a.family = AF_INET;
    a.bytes.assign(reinterpret_cast<uint8_t*>(&v4), reinterpret_cast<uint8_t*>(&v4) + 4);
    // Converting back from the bytes gives one spelling per address, so texts can be compared. If
    // neither family parses, the result keeps its default fields.
    a.text = inet_ntop(AF_INET, &v4, buf, sizeof buf);
  } else if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    a.family = AF_INET6;
    a.bytes.assign(v6.s6_addr, v6.s6_addr + 16);
    a.text = inet_ntop(AF_INET6, &v6, buf, sizeof buf);
  }
  return a;
}

sockaddr_storage IPAddress::SockAddr(uint16_t port, socklen_t& len) const {
  sockaddr_storage ss{};
  if (family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    // The bytes are already in network order, so unlike the port they are copied as they are.
    std::memcpy(&in->sin_addr, bytes.data(), 4);
    len = sizeof(sockaddr_in);
  } else if (family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    std::memcpy(&in6->sin6_addr, bytes.data(), 16);
    len = sizeof(sockaddr_in6);
  } else {
    // A zero length marks an address without a known family.
    len = 0;
  }
  return ss;
}

namespace {

uint32_t sum16(uint32_t acc, std::span<const uint8_t> b) {
  size_t i = 0;
  for (; i + 1 < b.size(); i += 2) acc += static_cast<uint32_t>(b[i] << 8 | b[i + 1]);
  // An odd last byte counts as the high half of a word: 01 02 03 adds 0x0102 and 0x0300, giving
  // 0x0402.
  if (i < b.size()) acc += static_cast<uint32_t>(b[i] << 8);
  return acc;
}

}  // namespace

// Computes the Internet checksum over the pseudo-header and the segment, whose own checksum field
// must be zero at this point.
uint16_t TCPChecksum(const IPAddress& src, const IPAddress& dst, std::span<const uint8_t> segment) {
  uint32_t acc = 0;
  acc = sum16(acc, src.bytes);
  acc = sum16(acc, dst.bytes);
  uint32_t len = static_cast<uint32_t>(segment.size());
  // IPv4: zero, protocol, 16-bit length; IPv6: 32-bit length, three zeros, next header.
  acc += 6;
  // Adding the halves of the length separately suits both layouts, since the upper half is 0 for
  // an IPv4 length.
  acc += len & 0xffff;
  acc += len >> 16;
  acc = sum16(acc, segment);
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  // Carries have been folded back into 16 bits: 0x2fffe becomes 0x10000, then 1, and the
  // complement returned is 0xfffe.
  return static_cast<uint16_t>(~acc);
}

}  // namespace morvia::util
