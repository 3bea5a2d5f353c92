// Bounds-checked decoding of captured frames: Ethernet (with VLAN tags),
// IPv4, IPv6 (skipping extension headers) and TCP. A layer is present only
// when all of its fixed header lies inside the bytes; decoding stops at the
// first layer that does not fit.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace morvia::decode {

inline constexpr uint16_t kEtherTypeIPv4 = 0x0800;
inline constexpr uint16_t kEtherTypeIPv6 = 0x86DD;
inline constexpr uint16_t kEtherTypeVLAN = 0x8100;
inline constexpr uint16_t kEtherTypeQinQ = 0x88A8;
inline constexpr uint8_t kProtoICMP = 1;
inline constexpr uint8_t kProtoTCP = 6;
inline constexpr uint8_t kProtoICMPv6 = 58;

inline constexpr uint8_t kTCPFin = 0x01;
inline constexpr uint8_t kTCPSyn = 0x02;
inline constexpr uint8_t kTCPRst = 0x04;
inline constexpr uint8_t kTCPPsh = 0x08;
inline constexpr uint8_t kTCPAck = 0x10;

struct Ethernet {
  std::array<uint8_t, 6> Dst{};
  std::array<uint8_t, 6> Src{};
  uint16_t EtherType = 0;  // of the payload, after any VLAN tags
};

struct IPv4 {
  uint8_t IHL = 0;  // header length in bytes
  uint8_t TOS = 0;
  uint16_t Length = 0;
  uint16_t Id = 0;
  uint8_t TTL = 0;
  uint8_t Protocol = 0;
  std::array<uint8_t, 4> Src{};
  std::array<uint8_t, 4> Dst{};
  std::string SrcText() const;
  std::string DstText() const;
};

struct IPv6 {
  uint16_t Length = 0;
  uint8_t NextHeader = 0;  // of the upper layer, after extension headers
  uint8_t HopLimit = 0;
  std::array<uint8_t, 16> Src{};
  std::array<uint8_t, 16> Dst{};
  std::string SrcText() const;
  std::string DstText() const;
};

struct TCP {
  uint16_t SrcPort = 0;
  uint16_t DstPort = 0;
  uint32_t Seq = 0;
  uint32_t Ack = 0;
  uint8_t DataOffset = 0;  // header length in bytes
  uint8_t Flags = 0;
  uint16_t Window = 0;
  uint16_t Checksum = 0;
  uint16_t Urgent = 0;
  bool Has(uint8_t flags) const { return (Flags & flags) == flags; }
};

// A decoded frame; owns a copy of its bytes.
class Packet {
 public:
  Packet() = default;

  // Decodes from the Ethernet header down.
  static Packet DecodeEthernet(std::span<const uint8_t> frame);
  // Decodes an IP datagram (version from the first nibble) down.
  static Packet DecodeIP(std::span<const uint8_t> datagram);

  const Ethernet* EthernetLayer() const { return eth_ ? &*eth_ : nullptr; }
  const IPv4* IPv4Layer() const { return ip4_ ? &*ip4_ : nullptr; }
  const IPv6* IPv6Layer() const { return ip6_ ? &*ip6_ : nullptr; }
  const TCP* TCPLayer() const { return tcp_ ? &*tcp_ : nullptr; }
  const std::vector<uint8_t>& Data() const { return data_; }
  // Why decoding stopped before the upper layer; empty when it did not.
  const std::string& Error() const { return err_; }

 private:
  void decodeIP(size_t off);
  void decodeIPv4(size_t off);
  void decodeIPv6(size_t off);
  void decodeTCP(size_t off, size_t end);

  std::vector<uint8_t> data_;
  std::optional<Ethernet> eth_;
  std::optional<IPv4> ip4_;
  std::optional<IPv6> ip6_;
  std::optional<TCP> tcp_;
  std::string err_;
};

// Big-endian reads; the caller has checked the bounds.
inline uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t Be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// Address texts in the usual forms ("10.0.0.1", "fe80::1").
std::string IPv4Text(const std::array<uint8_t, 4>& a);
std::string IPv6Text(const std::array<uint8_t, 16>& a);

}  // namespace morvia::decode
