// Builds test frames: Ethernet, IPv4 or IPv6, TCP, and ICMP errors quoting
// a probe. Checksums of IP and TCP are filled in so the frames can be sent
// on a real link.
#pragma once

#include <arpa/inet.h>

#include <cstdint>
#include <string>
#include <vector>

namespace morvia::testframes {

using Bytes = std::vector<uint8_t>;

// Appends in network byte order, high byte first.
inline void put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
inline void put32(Bytes& b, uint32_t v) {
  put16(b, static_cast<uint16_t>(v >> 16));
  put16(b, static_cast<uint16_t>(v));
}

// Returns 4 bytes for IPv4 and 16 for IPv6. ipDatagram picks the version by that size, so callers
// must pass numeric addresses; other text gives an empty result.
inline Bytes addr(const std::string& text) {
  Bytes out;
  uint8_t buf[16];
  if (inet_pton(AF_INET, text.c_str(), buf) == 1) return Bytes(buf, buf + 4);
  if (inet_pton(AF_INET6, text.c_str(), buf) == 1) return Bytes(buf, buf + 16);
  return out;
}

// The Internet checksum: the inverted ones' complement sum of 16-bit words. `acc` carries in a sum
// already begun, such as a pseudo-header. For example, 0xFFFF + 0x0002 = 0x10001 folds to 0x0002
// and gives 0xFFFD.
inline uint16_t checksum(const Bytes& b, uint32_t acc = 0) {
  for (size_t i = 0; i + 1 < b.size(); i += 2) acc += static_cast<uint32_t>(b[i] << 8 | b[i + 1]);
  // An odd last byte counts as the high half of a word padded with zero.
  if (b.size() % 2) acc += static_cast<uint32_t>(b.back() << 8);
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  return static_cast<uint16_t>(~acc);
}

struct TcpSpec {
  uint16_t sport = 40000, dport = 80;
  uint32_t seq = 1, ack = 0;
  uint8_t flags = 0x12;  // SYN|ACK
};

inline Bytes tcpHeader(const TcpSpec& t) {
  Bytes b;
  put16(b, t.sport);
  put16(b, t.dport);
  put32(b, t.seq);
  put32(b, t.ack);
  // The header length is 5 words of 4 bytes, held in the high half of the byte: 20 bytes, no
  // options.
  b.push_back(5 << 4);
  b.push_back(t.flags);
  put16(b, 14600);
  // The checksum at bytes 16 and 17 stays zero here, because it also covers the IP addresses;
  // tcpDatagram fills it in.
  put16(b, 0);
  put16(b, 0);
  return b;
}

// An IP datagram (version from the source text) carrying `payload`.
inline Bytes ipDatagram(const std::string& src, const std::string& dst, uint8_t proto, const Bytes& payload,
                        uint8_t ttl = 64) {
  Bytes s = addr(src), d = addr(dst);
  Bytes b;
  if (s.size() == 4) {
    b = {0x45, 0};
    put16(b, static_cast<uint16_t>(20 + payload.size()));
    put16(b, 1);
    put16(b, 0x4000);
    b.push_back(ttl);
    b.push_back(proto);
    put16(b, 0);
    b.insert(b.end(), s.begin(), s.end());
    b.insert(b.end(), d.begin(), d.end());
    // Taken while `b` holds just the 20 header bytes and a zero checksum field; the payload must
    // be appended afterwards.
    uint16_t c = checksum(b);
    b[10] = static_cast<uint8_t>(c >> 8);
    b[11] = static_cast<uint8_t>(c);
  } else {
    b = {0x60, 0, 0, 0};
    // Unlike the IPv4 total length, this field leaves out the 40-byte header.
    put16(b, static_cast<uint16_t>(payload.size()));
    b.push_back(proto);
    b.push_back(ttl);
    b.insert(b.end(), s.begin(), s.end());
    b.insert(b.end(), d.begin(), d.end());
  }
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// A TCP segment in an IP datagram, with its checksum.
inline Bytes tcpDatagram(const std::string& src, const std::string& dst, const TcpSpec& t) {
  Bytes seg = tcpHeader(t);
  Bytes pseudo = addr(src);
  Bytes d = addr(dst);
  pseudo.insert(pseudo.end(), d.begin(), d.end());
  // The IPv6 pseudo-header has wider fields, but for these short segments the extra bytes are zero
  // and add nothing to the sum, so one form serves both versions.
  put16(pseudo, 6);
  put16(pseudo, static_cast<uint16_t>(seg.size()));
  uint32_t acc = 0;
  for (size_t i = 0; i + 1 < pseudo.size(); i += 2)
    acc += static_cast<uint32_t>(pseudo[i] << 8 | pseudo[i + 1]);
  uint16_t c = checksum(seg, acc);
  seg[16] = static_cast<uint8_t>(c >> 8);
  seg[17] = static_cast<uint8_t>(c);
  return ipDatagram(src, dst, 6, seg);
}

inline Bytes ethernet(const Bytes& dstMac, const Bytes& srcMac, uint16_t type, const Bytes& payload) {
  Bytes b = dstMac;
  b.insert(b.end(), srcMac.begin(), srcMac.end());
  put16(b, type);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

inline Bytes ethernet(uint16_t type, const Bytes& payload) {
  // The leading 2 marks both addresses as locally administered.
  return ethernet(Bytes{2, 0, 0, 0, 0, 1}, Bytes{2, 0, 0, 0, 0, 2}, type, payload);
}

// An ICMP (v6 false) or ICMPv6 error message of `type` quoting `quoted`.
inline Bytes icmpError(uint8_t type, const Bytes& quoted, bool v6 = false) {
  Bytes b = {type, 0, 0, 0, 0, 0, 0, 0};
  b.insert(b.end(), quoted.begin(), quoted.end());
  // An ICMPv6 checksum also covers the IP addresses, which are not known here, so its field stays
  // zero.
  if (!v6) {
    uint16_t c = checksum(b);
    b[2] = static_cast<uint8_t>(c >> 8);
    b[3] = static_cast<uint8_t>(c);
  }
  return b;
}

}  // namespace morvia::testframes
