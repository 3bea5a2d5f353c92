/*
 * Checks the decoding of captured frames into Ethernet, IP and TCP layers, and of ICMP errors down
 * to the TCP sequence number of the probe they quote. Inputs are built by the frame helpers and
 * then cut short or altered at single bytes. Packet tests look at which layers are present, since
 * a layer that fails to decode is null. ICMP tests go in two steps: parse the message, then read
 * the sequence number from its body.
 */
#include <gtest/gtest.h>

#include "util/pcapture/decode/icmp.h"
#include "util/pcapture/decode/packet.h"
#include "util/pcapture/frames.h"

namespace morvia::decode {
namespace {

using testframes::Bytes;

// The colon in `src` selects the EtherType, which has to match the IP version that tcpDatagram
// derives from the same text. An IPv4 frame is 14 + 20 + 20 = 54 bytes.
Bytes synAckFrame(const std::string& src, const std::string& dst, uint32_t ack) {
  testframes::TcpSpec t;
  t.ack = ack;
  Bytes ip = testframes::tcpDatagram(src, dst, t);
  return testframes::ethernet(src.find(':') == std::string::npos ? kEtherTypeIPv4 : kEtherTypeIPv6, ip);
}

TEST(Packet, DecodesEthernetIPv4AndIPv6DownToTCP) {
  for (auto [src, dst] : {std::pair{"10.0.0.9", "10.0.0.5"}, std::pair{"fd00::9", "fe80::1"}}) {
    SCOPED_TRACE(src);
    Packet p = Packet::DecodeEthernet(synAckFrame(src, dst, 0xdeadbeef));
    ASSERT_NE(p.EthernetLayer(), nullptr);
    ASSERT_NE(p.TCPLayer(), nullptr) << p.Error();
    EXPECT_EQ(p.TCPLayer()->Ack, 0xdeadbeefu);
    EXPECT_TRUE(p.TCPLayer()->Has(kTCPSyn | kTCPAck));
    EXPECT_EQ(p.TCPLayer()->DstPort, 80);
    if (p.IPv4Layer() != nullptr) {
      EXPECT_EQ(p.IPv4Layer()->SrcText(), src);
      EXPECT_EQ(p.IPv4Layer()->DstText(), dst);
    } else {
      ASSERT_NE(p.IPv6Layer(), nullptr);
      EXPECT_EQ(p.IPv6Layer()->SrcText(), src);
      EXPECT_EQ(p.IPv6Layer()->DstText(), dst);
    }
  }
}

TEST(Packet, SkipsVlanTagsAndIPv6ExtensionHeaders) {
  Bytes ip = testframes::tcpDatagram("10.1.1.1", "10.1.1.2", {});
  Bytes tagged = {0x00, 0x05, 0x08, 0x00};  // VLAN 5, then IPv4
  tagged.insert(tagged.end(), ip.begin(), ip.end());
  Packet v = Packet::DecodeEthernet(testframes::ethernet(kEtherTypeVLAN, tagged));
  ASSERT_NE(v.TCPLayer(), nullptr) << v.Error();
  // The Ethernet layer reports the type found behind the tag, not the VLAN type in the outer
  // header.
  EXPECT_EQ(v.EthernetLayer()->EtherType, kEtherTypeIPv4);

  // IPv6 with a hop-by-hop header (8 bytes) in front of TCP.
  Bytes tcp = testframes::tcpHeader({});
  // Next header TCP, then length 0, which means 8 bytes in all, then a padding option that fills
  // the remaining six.
  Bytes hbh = {kProtoTCP, 0, 1, 4, 0, 0, 0, 0};
  hbh.insert(hbh.end(), tcp.begin(), tcp.end());
  // Protocol 0 in the fixed header announces the hop-by-hop header.
  Bytes ip6 = testframes::ipDatagram("fd00::1", "fd00::2", 0, hbh);
  Packet e = Packet::DecodeEthernet(testframes::ethernet(kEtherTypeIPv6, ip6));
  ASSERT_NE(e.TCPLayer(), nullptr) << e.Error();
  // NextHeader gives the protocol reached after the extension headers, not the 0 stored in the
  // fixed header.
  EXPECT_EQ(e.IPv6Layer()->NextHeader, kProtoTCP);
}

// Every cut of a valid frame decodes without reading past its end, and the
// layers present are exactly those that fit whole.
TEST(Packet, TruncatedFramesKeepOnlyWholeLayers) {
  Bytes f = synAckFrame("192.168.1.1", "192.168.1.2", 7);
  for (size_t n = 0; n <= f.size(); ++n) {
    Packet p = Packet::DecodeEthernet(std::span(f.data(), n));
    // The bounds below are running sums: 14 for Ethernet, 34 with the IPv4 header, 54 with the TCP
    // header. The IPv4 length field says 40 at every cut, so a missing payload must not hide an
    // IPv4 header that is complete.
    EXPECT_EQ(p.EthernetLayer() != nullptr, n >= 14) << n;
    EXPECT_EQ(p.IPv4Layer() != nullptr, n >= 34) << n;
    EXPECT_EQ(p.TCPLayer() != nullptr, n >= 54) << n;
    EXPECT_EQ(p.Data().size(), n);
  }
}

TEST(Packet, RejectsMalformedHeaders) {
  struct Case {
    const char* name;
    size_t offset;  // into the frame
    uint8_t value;
  };
  // IPv4 header at 14, TCP at 34.
  for (auto c : {Case{"ihl below 20", 14, 0x44}, Case{"ihl beyond frame", 14, 0x4f},
                 Case{"wrong version", 14, 0x65}, Case{"tcp offset below 20", 34 + 12, 0x40}}) {
    SCOPED_TRACE(c.name);
    Bytes f = synAckFrame("10.0.0.1", "10.0.0.2", 1);
    // The low half of the IPv4 byte counts 4-byte words: 0x44 means 16 bytes, and 0x4f means 60
    // where only 40 follow the Ethernet header. The high half of the TCP byte works the same way,
    // so 0x40 is 16 bytes.
    f[c.offset] = c.value;
    Packet p = Packet::DecodeEthernet(f);
    EXPECT_EQ(p.TCPLayer(), nullptr);
    EXPECT_FALSE(p.Error().empty());
  }
  // A later fragment carries no TCP header.
  Bytes f = synAckFrame("10.0.0.1", "10.0.0.2", 1);
  // The two bytes become 0x0010: no flags and a fragment offset of 16 units of 8 bytes, so the
  // data starts 128 bytes into the datagram.
  f[14 + 6] = 0x00;
  f[14 + 7] = 0x10;
  EXPECT_EQ(Packet::DecodeEthernet(f).TCPLayer(), nullptr);
}

TEST(Packet, FrameCutAtSnapLengthStillDecodes) {
  // IPv4 total length says 1500 but the capture stops at 1024 bytes.
  testframes::TcpSpec t;
  Bytes seg = testframes::tcpHeader(t);
  // 1480 includes the 20-byte TCP header; with 20 bytes of IPv4 header the length field says 1500,
  // and the whole frame would be 1514 bytes.
  seg.resize(1480, 0xaa);
  Bytes f = testframes::ethernet(kEtherTypeIPv4, testframes::ipDatagram("10.0.0.1", "10.0.0.2", 6, seg));
  f.resize(1024);
  Packet p = Packet::DecodeEthernet(f);
  ASSERT_NE(p.TCPLayer(), nullptr) << p.Error();
  EXPECT_EQ(p.IPv4Layer()->Length, 1500);
}

TEST(ICMP, ParsesErrorsAndTheirQuotedProbe) {
  Bytes probe = testframes::tcpDatagram("10.0.0.1", "10.0.9.9", {.seq = 0x01020304, .flags = 0x02});
  Bytes v4 = testframes::icmpError(kICMPv4TimeExceeded, probe);
  auto m = ParseICMP(v4, false);
  ASSERT_TRUE(m.ok());
  EXPECT_TRUE(m->IsError);
  // The body starts at the quoted IP header, so the reader needs to know the IP version to find
  // the TCP header behind it.
  EXPECT_EQ(QuotedTCPSequence(m->Body, false), 0x01020304u);

  Bytes probe6 = testframes::tcpDatagram("fd00::1", "fd00::9", {.seq = 0xfffffffe, .flags = 0x02});
  Bytes v6 = testframes::icmpError(kICMPv6TimeExceeded, probe6, true);
  auto m6 = ParseICMP(v6, true);
  ASSERT_TRUE(m6.ok());
  EXPECT_TRUE(m6->IsError);
  EXPECT_EQ(QuotedTCPSequence(m6->Body, true), 0xfffffffeu);

  // Type 3 is "unreachable" for ICMP but "time exceeded" for ICMPv6; echo is neither.
  EXPECT_TRUE(ParseICMP(testframes::icmpError(3, probe), false)->IsError);
  EXPECT_FALSE(ParseICMP(testframes::icmpError(0, probe), false)->IsError);
  EXPECT_FALSE(ParseICMP(testframes::icmpError(128, probe6, true), true)->IsError);
}

TEST(ICMP, ShortOrForgedMessagesGiveNoSequence) {
  Bytes probe = testframes::tcpDatagram("10.0.0.1", "10.0.9.9", {.seq = 42});
  // An ICMP header is 8 bytes, so 3 and 6 bytes are both too short to parse.
  EXPECT_FALSE(ParseICMP(Bytes{11, 0, 0}, false).ok());
  EXPECT_FALSE(ParseICMP(Bytes{11, 0, 0, 0, 0, 0}, false).ok());
  // Quoted IPv4 header followed by 0..7 bytes of TCP header: ignored; 8: read.
  for (size_t tcpBytes = 0; tcpBytes <= 8; ++tcpBytes) {
    std::span<const uint8_t> q(probe.data(), 20 + tcpBytes);
    // The sequence number is in bytes 4 to 7 of the TCP header, so 8 bytes are the least that hold
    // it.
    EXPECT_EQ(QuotedTCPSequence(q, false).has_value(), tcpBytes == 8) << tcpBytes;
  }
  Bytes forged = probe;
  forged[0] = 0x41;  // a 4-byte IPv4 header cannot exist
  EXPECT_FALSE(QuotedTCPSequence(forged, false).has_value());
  EXPECT_FALSE(QuotedTCPSequence({}, false).has_value());
  EXPECT_FALSE(QuotedTCPSequence(std::span(probe.data(), 47), true).has_value());
}

TEST(ICMP, ExtensionLengthCutsTheQuotedDatagram) {
  Bytes probe = testframes::tcpDatagram("10.0.0.1", "10.0.9.9", {.seq = 9});
  probe.resize(128, 0);
  Bytes msg = testframes::icmpError(kICMPv4TimeExceeded, probe);
  // This byte counts 4-byte words: 32 * 4 = 128.
  msg[5] = 32;  // 128 bytes of quoted datagram, then extensions
  msg.insert(msg.end(), {0x20, 0, 0, 0, 0, 8, 1, 1, 0, 0, 0, 0});
  auto m = ParseICMP(msg, false);
  ASSERT_TRUE(m.ok());
  // 140 bytes follow the ICMP header; the 12 bytes of extensions must not be part of the body.
  EXPECT_EQ(m->Body.size(), 128u);
  EXPECT_EQ(QuotedTCPSequence(m->Body, false), 9u);
}

TEST(ICMP, StripsTheIPv4HeaderOfRawSocketReads) {
  Bytes icmp = testframes::icmpError(kICMPv4TimeExceeded, Bytes(28, 0));
  Bytes dgram = testframes::ipDatagram("10.0.0.254", "10.0.0.1", kProtoICMP, icmp);
  auto body = StripIPv4Header(dgram);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(body->size(), icmp.size());
  EXPECT_FALSE(StripIPv4Header(std::span(dgram.data(), 10)).ok());
  // The ICMP message begins with its type, 11, whose high half is 0 and not IP version 4.
  EXPECT_FALSE(StripIPv4Header(icmp).ok());
}

}  // namespace
}  // namespace morvia::decode
