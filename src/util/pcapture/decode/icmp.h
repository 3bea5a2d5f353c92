// ICMP and ICMPv6 error messages as received on a raw socket, and the TCP
// sequence number of the probe they quote.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "lib/util/result/result.h"

namespace morvia::decode {

inline constexpr uint8_t kICMPv4DestUnreachable = 3;
inline constexpr uint8_t kICMPv4TimeExceeded = 11;
inline constexpr uint8_t kICMPv6DestUnreachable = 1;
inline constexpr uint8_t kICMPv6TimeExceeded = 3;

struct ICMPMessage {
  uint8_t Type = 0;
  uint8_t Code = 0;
  uint16_t Checksum = 0;
  // Time exceeded and destination unreachable: the quoted datagram (cut to
  // the length an RFC 4884 extension gives); other types: the bytes after
  // the 4-byte header. Points into the parsed bytes.
  std::span<const uint8_t> Body;
  bool IsError = false;  // one of the two error types handled
};

// Parses an ICMP (v6 false) or ICMPv6 message without an IP header.
result::Result<ICMPMessage> ParseICMP(std::span<const uint8_t> msg, bool v6);

// A raw IPv4 ICMP socket delivers the IP header first: the bytes behind it.
result::Result<std::span<const uint8_t>> StripIPv4Header(std::span<const uint8_t> datagram);

// The sequence number of the TCP header behind a quoted IPv4 header (its
// length from the low nibble of the first byte) or the fixed 40-byte IPv6
// header; none when fewer than 8 bytes of TCP header follow.
std::optional<uint32_t> QuotedTCPSequence(std::span<const uint8_t> quoted, bool v6);

}  // namespace morvia::decode
