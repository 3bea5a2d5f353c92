#include "util/pcapture/decode/icmp.h"

#include "util/pcapture/decode/packet.h"

namespace morvia::decode {

namespace {

constexpr size_t kICMPHeaderLen = 4;
// Header plus the 4 bytes before the quoted datagram of an error message.
constexpr size_t kICMPErrorHeaderLen = 8;
constexpr size_t kTCPSeqEnd = 8;

}  // namespace

result::Result<ICMPMessage> ParseICMP(std::span<const uint8_t> msg, bool v6) {
  if (msg.size() < kICMPHeaderLen) return result::Error{"icmp message too short"};
  ICMPMessage m;
  m.Type = msg[0];
  m.Code = msg[1];
  m.Checksum = Be16(msg.data() + 2);
  m.IsError = v6 ? (m.Type == kICMPv6TimeExceeded || m.Type == kICMPv6DestUnreachable)
                 : (m.Type == kICMPv4TimeExceeded || m.Type == kICMPv4DestUnreachable);
  if (!m.IsError) {
    m.Body = msg.subspan(kICMPHeaderLen);
    return m;
  }
  if (msg.size() < kICMPErrorHeaderLen) return result::Error{"icmp error message too short"};
  auto quoted = msg.subspan(kICMPErrorHeaderLen);
  // RFC 4884: a non-zero length field gives the quoted datagram's length
  // (32-bit words for ICMP, 64-bit words for ICMPv6); extensions follow.
  size_t words = v6 ? msg[4] : msg[5];
  size_t len = words * (v6 ? 8 : 4);
  if (len != 0 && len < quoted.size()) quoted = quoted.first(len);
  m.Body = quoted;
  return m;
}

result::Result<std::span<const uint8_t>> StripIPv4Header(std::span<const uint8_t> datagram) {
  if (datagram.empty() || datagram[0] >> 4 != 4) return result::Error{"not an ipv4 datagram"};
  size_t ihl = static_cast<size_t>(datagram[0] & 0x0f) * 4;
  if (ihl < 20 || datagram.size() < ihl) return result::Error{"ipv4 header truncated"};
  return datagram.subspan(ihl);
}

std::optional<uint32_t> QuotedTCPSequence(std::span<const uint8_t> quoted, bool v6) {
  size_t hl;
  if (v6) {
    hl = 40;
  } else {
    if (quoted.empty()) return std::nullopt;
    hl = static_cast<size_t>(quoted[0] & 0x0f) * 4;
    // No IPv4 header is shorter; anything less would read the IP header as TCP.
    if (hl < 20) return std::nullopt;
  }
  if (quoted.size() < hl || quoted.size() - hl < kTCPSeqEnd) return std::nullopt;
  return Be32(quoted.data() + hl + 4);
}

}  // namespace morvia::decode
