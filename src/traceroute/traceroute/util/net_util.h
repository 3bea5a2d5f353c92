// Address helpers of the traceroute: the local end the kernel picks for a
// destination, address parsing, and the TCP checksum.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "lib/util/result/result.h"

namespace morvia::util {

// The port a UDP socket is connected to when asking for the local end.
inline constexpr uint16_t kLocalProbePort = 12345;

struct LocalEnd {
  std::string ip;
  uint16_t port = 0;
};

// The local address and port of a UDP socket connected to kLocalProbePort of
// `dest`; connecting sends nothing.
result::Result<LocalEnd> LocalIPPort(const std::string& dest);

// An IPv4 or IPv6 address in socket form.
struct IPAddress {
  int family = 0;  // AF_INET or AF_INET6; 0 when the text did not parse
  std::vector<uint8_t> bytes;
  std::string text;  // canonical form

  bool Valid() const { return family != 0; }
  sockaddr_storage SockAddr(uint16_t port, socklen_t& len) const;
};

IPAddress ParseIP(const std::string& text);

// The TCP checksum of `segment` over the pseudo-header of `src` and `dst`
// (same family) with protocol 6.
uint16_t TCPChecksum(const IPAddress& src, const IPAddress& dst, std::span<const uint8_t> segment);

}  // namespace morvia::util
