/*
 * Turns raw bytes into a Packet whose layers are filled in from the outside inwards. Both entry
 * points copy the input into data_, and each decoder then works at an offset into that copy,
 * checks the bounds, stores its layer and hands the next offset on. A failed check records its
 * reason in err_ and keeps the layers stored before it. A missing TCP layer is not always an
 * error: other protocols and later fragments end without one and leave err_ empty.
 */
#include "util/pcapture/decode/packet.h"

#include <arpa/inet.h>

#include <algorithm>

namespace morvia::decode {

namespace {

constexpr size_t kEthernetLen = 14;
constexpr size_t kVLANTagLen = 4;
constexpr size_t kIPv4MinLen = 20;
constexpr size_t kIPv6Len = 40;
constexpr size_t kTCPMinLen = 20;
// A chain longer than this is not a packet any host sends.
constexpr int kMaxIPv6ExtHeaders = 8;

}  // namespace

std::string IPv4Text(const std::array<uint8_t, 4>& a) {
  char buf[INET_ADDRSTRLEN];
  return inet_ntop(AF_INET, a.data(), buf, sizeof buf) ? buf : "";
}

std::string IPv6Text(const std::array<uint8_t, 16>& a) {
  char buf[INET6_ADDRSTRLEN];
  return inet_ntop(AF_INET6, a.data(), buf, sizeof buf) ? buf : "";
}

std::string IPv4::SrcText() const { return IPv4Text(Src); }
std::string IPv4::DstText() const { return IPv4Text(Dst); }
std::string IPv6::SrcText() const { return IPv6Text(Src); }
std::string IPv6::DstText() const { return IPv6Text(Dst); }

Packet Packet::DecodeEthernet(std::span<const uint8_t> frame) {
  Packet p;
  p.data_.assign(frame.begin(), frame.end());
  const auto& d = p.data_;
  if (d.size() < kEthernetLen) {
    p.err_ = "ethernet header truncated";
    return p;
  }
  Ethernet e;
  std::copy_n(d.data(), 6, e.Dst.begin());
  std::copy_n(d.data() + 6, 6, e.Src.begin());
  // Offset of the type field behind the two 6-byte addresses. Each VLAN tag moves it by 4: with
  // one tag the real type is at 16 and the IP header starts at 18.
  size_t off = 12;
  uint16_t type = Be16(d.data() + off);
  // Up to two VLAN tags (802.1Q, 802.1ad).
  for (int i = 0; i < 2 && (type == kEtherTypeVLAN || type == kEtherTypeQinQ); ++i) {
    // Covers the current type field, the rest of the tag and the type field that follows, which is
    // read next.
    if (d.size() < off + 2 + kVLANTagLen) {
      p.err_ = "vlan tag truncated";
      return p;
    }
    off += kVLANTagLen;
    type = Be16(d.data() + off);
  }
  e.EtherType = type;
  p.eth_ = e;
  off += 2;
  if (type == kEtherTypeIPv4) {
    p.decodeIPv4(off);
  } else if (type == kEtherTypeIPv6) {
    p.decodeIPv6(off);
  }
  return p;
}

Packet Packet::DecodeIP(std::span<const uint8_t> datagram) {
  Packet p;
  p.data_.assign(datagram.begin(), datagram.end());
  p.decodeIP(0);
  return p;
}

void Packet::decodeIP(size_t off) {
  // Also catches an empty datagram, whose version nibble must not be read.
  if (data_.size() <= off) {
    err_ = "ip header truncated";
    return;
  }
  switch (data_[off] >> 4) {
    case 4:
      decodeIPv4(off);
      break;
    case 6:
      decodeIPv6(off);
      break;
    default:
      err_ = "unknown ip version";
  }
}

void Packet::decodeIPv4(size_t off) {
  const auto& d = data_;
  if (d.size() < off + kIPv4MinLen) {
    err_ = "ipv4 header truncated";
    return;
  }
  const uint8_t* h = d.data() + off;
  if (h[0] >> 4 != 4) {
    err_ = "ipv4 version mismatch";
    return;
  }
  IPv4 ip;
  // The low nibble counts 32-bit words: 0x45 gives 5 * 4 = 20 bytes, 0x46 gives 24.
  ip.IHL = static_cast<uint8_t>((h[0] & 0x0f) * 4);
  ip.TOS = h[1];
  ip.Length = Be16(h + 2);
  ip.Id = Be16(h + 4);
  ip.TTL = h[8];
  ip.Protocol = h[9];
  std::copy_n(h + 12, 4, ip.Src.begin());
  std::copy_n(h + 16, 4, ip.Dst.begin());
  // The first check covered only the fixed 20 bytes; this one covers the options too, so the layer
  // is stored only with its whole header present.
  if (ip.IHL < kIPv4MinLen || d.size() < off + ip.IHL) {
    err_ = "ipv4 header length invalid";
    return;
  }
  ip4_ = ip;
  // Only a first (or unfragmented) piece carries the TCP header.
  uint16_t fragOffset = Be16(h + 6) & 0x1fff;
  if (ip.Protocol != kProtoTCP || fragOffset != 0) return;
  // A capture cut at the snapshot length is shorter than Length says; a
  // Length below the header (offloaded frames) is not trusted either.
  size_t end = d.size();
  // Cuts off Ethernet padding: in a 60-byte frame with a 44-byte datagram at offset 14, end
  // becomes 58 and the last 2 bytes are ignored.
  if (ip.Length >= ip.IHL && off + ip.Length < end) end = off + ip.Length;
  decodeTCP(off + ip.IHL, end);
}

void Packet::decodeIPv6(size_t off) {
  const auto& d = data_;
  if (d.size() < off + kIPv6Len) {
    err_ = "ipv6 header truncated";
    return;
  }
  const uint8_t* h = d.data() + off;
  if (h[0] >> 4 != 6) {
    err_ = "ipv6 version mismatch";
    return;
  }
  IPv6 ip;
  ip.Length = Be16(h + 4);
  ip.HopLimit = h[7];
  std::copy_n(h + 8, 16, ip.Src.begin());
  std::copy_n(h + 24, 16, ip.Dst.begin());
  uint8_t next = h[6];
  size_t pos = off + kIPv6Len;
  size_t end = d.size();
  // The IPv6 length counts what follows the 40-byte header; when it is 0, all captured bytes are
  // used.
  if (ip.Length != 0 && pos + ip.Length < end) end = pos + ip.Length;
  // next names the header at pos. A length may carry pos beyond end; the check at the start of the
  // next step, or the one in decodeTCP, catches that before anything is read there.
  for (int i = 0; i < kMaxIPv6ExtHeaders; ++i) {
    if (next == 0 || next == 43 || next == 60) {  // hop-by-hop, routing, destination options
      if (end < pos + 8) break;
      // The length byte counts 8-byte units after the first: 0 means 8 bytes, 1 means 16.
      size_t len = (static_cast<size_t>(d[pos + 1]) + 1) * 8;
      next = d[pos];
      pos += len;
    } else if (next == 44) {  // fragment
      if (end < pos + 8) break;
      // The offset is in the upper 13 bits, so the shift drops the flags: 0x0001, a first fragment
      // with more to come, gives 0 and decoding goes on.
      uint16_t fragOffset = Be16(d.data() + pos + 2) >> 3;
      next = d[pos];
      pos += 8;
      if (fragOffset != 0) {
        ip.NextHeader = next;
        ip6_ = ip;
        return;
      }
    } else if (next == 51) {  // authentication header
      if (end < pos + 8) break;
      // This header counts 4-byte words less 2, unlike the others: a value of 4 means 24 bytes.
      size_t len = (static_cast<size_t>(d[pos + 1]) + 2) * 4;
      next = d[pos];
      pos += len;
    } else {
      break;
    }
  }
  ip.NextHeader = next;
  ip6_ = ip;
  if (next == kProtoTCP) decodeTCP(pos, end);
}

void Packet::decodeTCP(size_t off, size_t end) {
  // off is compared with end before the subtraction, which is unsigned and would wrap to a huge
  // value.
  if (end > data_.size() || off > end || end - off < kTCPMinLen) {
    err_ = "tcp header truncated";
    return;
  }
  const uint8_t* h = data_.data() + off;
  TCP t;
  t.SrcPort = Be16(h);
  t.DstPort = Be16(h + 2);
  t.Seq = Be32(h + 4);
  t.Ack = Be32(h + 8);
  t.DataOffset = static_cast<uint8_t>((h[12] >> 4) * 4);
  t.Flags = h[13];
  t.Window = Be16(h + 14);
  t.Checksum = Be16(h + 16);
  t.Urgent = Be16(h + 18);
  // Only the minimum is checked. DataOffset can point past the captured bytes when options were
  // cut off, so code using it to find the payload has to check the bounds.
  if (t.DataOffset < kTCPMinLen) {
    err_ = "tcp data offset invalid";
    return;
  }
  tcp_ = t;
}

}  // namespace morvia::decode
