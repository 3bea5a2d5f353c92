/*
 * Checks live packet capture on veth interfaces: the filter text, which interfaces are opened,
 * what reaches the queue, rescans, and closing. The fixture builds two joined namespaces and keeps
 * the test thread inside "cap", so captures made by a test see only that namespace. Frames are
 * sent from "peer" through a raw socket and carry distinct ACK numbers, by which the tests
 * recognize them in the queue. Several checks count log lines, so the log wording is part of what
 * is tested.
 */
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <thread>

#include "traceroute/test_support.h"
#include "util/pcapture/af_packet_capture.h"
#include "util/pcapture/frames.h"
#include "util/pcapture/netns.h"

namespace morvia::pcapture {
namespace {

using namespace std::chrono_literals;
using testframes::Bytes;
using tracetest::Eventually;
using tracetest::RecordingLogger;

TEST(Filter, ExpressionAndCompile) {
  std::string expr = FilterExpression(FilterTerms({"10.0.0.5", "fe80::1"}));
  EXPECT_EQ(
      expr,
      "tcp[tcpflags] & (tcp-syn|tcp-ack) == (tcp-syn|tcp-ack) and (dst host 10.0.0.5 or dst host fe80::1)");
  auto prog = CompileFilter(expr, kSnapLen);
  ASSERT_TRUE(prog.ok()) << prog.error().message;
  EXPECT_FALSE(prog->empty());
  // An expression that does not parse must come back as an error result.
  EXPECT_FALSE(CompileFilter("tcp and (", kSnapLen).ok());
  // IPv6 addresses add an IPv6 alternative; IPv4 alone keeps the expression.
  EXPECT_EQ(CaptureFilter(FilterTerms({"10.0.0.5"})), FilterExpression(FilterTerms({"10.0.0.5"})));
  std::string both = CaptureFilter(FilterTerms({"10.0.0.5", "fe80::1"}));
  // libpcap applies tcp[...] to IPv4 only, so IPv6 is matched by raw offsets: ip6[6] is the next
  // header, and ip6[53] is byte 13 of a TCP header that follows the 40-byte IPv6 header, where the
  // flags are. 0x12 is SYN and ACK together.
  EXPECT_EQ(both,
            "(" + expr + ") or (ip6 and ip6[6] == 6 and ip6[53] & 0x12 == 0x12 and (dst host fe80::1))");
  EXPECT_TRUE(CompileFilter(both, kSnapLen).ok());
  EXPECT_EQ(BracketList({"dst host a", "dst host b"}), "[dst host a dst host b]");
}

// A namespace "cap" whose v0 has two IPv4 addresses and one IPv6 address,
// joined to "peer"; and an address-less pair n0/n1 inside "cap".
class CaptureNs : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!nettest::Available()) GTEST_SKIP() << "network namespaces unavailable";
    cap_ = std::make_unique<nettest::NetNs>("cap");
    peer_ = std::make_unique<nettest::NetNs>("peer");
    ASSERT_TRUE(cap_->Ok() && peer_->Ok());
    ASSERT_EQ(nettest::Sh("ip link add name v0 netns " + cap_->Name() + " type veth peer name v1 netns " +
                          peer_->Name()),
              0);
    cap_->Must("ip addr add 10.2.0.1/24 dev v0");
    cap_->Must("ip addr add 10.2.0.5/24 dev v0");
    // nodad skips duplicate address detection, which would keep the address tentative for a while
    // after the link comes up.
    cap_->Must("ip addr add fd02::1/64 dev v0 nodad");
    cap_->Must("ip link set v0 up");
    cap_->Must("ip link add n0 type veth peer name n1");
    // n1 stays down, so n0 has no carrier and gets no link-local IPv6 address either.
    cap_->Must("ip link set n0 up");
    peer_->Must("ip addr add 10.2.0.2/24 dev v1");
    peer_->Must("ip link set v1 up");
    std::string mac;
    cap_->Exec("cat /sys/class/net/v0/address", &mac);
    // From here the test thread is in "cap", and threads started by a capture inherit that.
    enter_ = std::make_unique<nettest::Enter>(*cap_);
    ASSERT_TRUE(enter_->Ok());
    v0mac_ = macBytes(mac);
  }
  void TearDown() override {
    // Leaves the namespace before the two are deleted.
    enter_.reset();
    peer_.reset();
    cap_.reset();
  }

  static Bytes macBytes(const std::string& text) {
    Bytes b;
    unsigned v[6] = {};
    // Text that does not hold six hex fields gives an empty result.
    if (sscanf(text.c_str(), "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) == 6)
      for (unsigned x : v) b.push_back(static_cast<uint8_t>(x));
    return b;
  }

  // Sends an Ethernet frame out of the peer's v1, towards v0.
  void sendFromPeer(const Bytes& frame) {
    // Saves the current namespace, "cap", and returns the thread to it on exit. The socket and the
    // interface index below must both belong to "peer", since v1 exists only there.
    nettest::Enter in(*peer_);
    // Protocol 0 makes the socket send-only: it receives no frames.
    fd::UniqueFd s(socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(s);
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_ifindex = static_cast<int>(if_nametoindex("v1"));
    sll.sll_halen = 6;
    ASSERT_EQ(sendto(s.Get(), frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&sll), sizeof sll),
              static_cast<ssize_t>(frame.size()));
  }

  Bytes segmentTo(const std::string& dst, uint8_t flags, uint32_t ack = 1) {
    testframes::TcpSpec t;
    t.flags = flags;
    t.ack = ack;
    bool v6 = dst.find(':') != std::string::npos;
    // The destination is the real address of v0, so the frame is one the receiving interface takes
    // as its own.
    return testframes::ethernet(v0mac_, Bytes{2, 0, 0, 0, 0, 9}, v6 ? 0x86dd : 0x0800,
                                testframes::tcpDatagram(v6 ? "fd02::2" : "10.2.0.2", dst, t));
  }

  std::unique_ptr<nettest::NetNs> cap_, peer_;
  std::unique_ptr<nettest::Enter> enter_;
  Bytes v0mac_;
};

TEST_F(CaptureNs, CapturesAddressedInterfacesAndOnlySynAcksToTheirAddresses) {
  auto log = std::make_shared<RecordingLogger>();
  auto c = AFPacketCapture::NewAFPacket(log, 100, 70);
  EXPECT_EQ(log->Count("AF_PACKET AF Packet Capture Create (channel size : 100, channelLimit : 70) "), 1u);
  auto names = c->Capturing();
  std::sort(names.begin(), names.end());
  // n0 and n1 have no address and are left out; v1 is in the other namespace.
  EXPECT_EQ(names, (std::vector<std::string>{"lo", "v0"}));
  auto ifs = c->Interfaces();
  ASSERT_TRUE(ifs.count("v0"));
  auto& terms = ifs["v0"].IP;
  for (const char* t : {"dst host 10.2.0.1", "dst host 10.2.0.5", "dst host fd02::1"})
    EXPECT_NE(std::find(terms.begin(), terms.end(), t), terms.end()) << t;
  // Listing order: "a(...), b(...)".
  const std::string lo = "lo([dst host 127.0.0.1 dst host ::1])";
  // Stops after "fe80::" because the rest of the link-local address differs from run to run.
  const std::string v0 = "v0([dst host 10.2.0.1 dst host 10.2.0.5 dst host fd02::1 dst host fe80::";
  // The interfaces may be listed in either order, so the two possible forms together must appear
  // once.
  EXPECT_EQ(
      log->Count("AF_PACKTE_FIND_INTERFACE " + v0) + log->Count("AF_PACKTE_FIND_INTERFACE " + lo + ", v0"),
      1u)
      << ::testing::PrintToString(log->Lines());
  EXPECT_EQ(log->Count(lo), 1u);
  EXPECT_EQ(log->Count("n0"), 0u);
  EXPECT_EQ(log->Count("AF_PACKET_RUN(v0) AF_PACKET Run(v0)"), 1u);

  sendFromPeer(segmentTo("10.2.0.5", 0x10, 11));   // plain ACK to the second address
  sendFromPeer(segmentTo("10.2.0.99", 0x12, 22));  // SYN-ACK to an address not ours
  sendFromPeer(segmentTo("10.2.0.5", 0x12, 33));   // SYN-ACK to the second address
  sendFromPeer(segmentTo("10.2.0.1", 0x12, 44));   // and to the first
  sendFromPeer(segmentTo("fd02::1", 0x10, 55));    // IPv6: a plain ACK
  sendFromPeer(segmentTo("fd02::1", 0x12, 66));    // and a SYN-ACK
  sendFromPeer(segmentTo("10.2.0.1", 0x02, 77));   // a SYN
  auto q = c->PacketChans();
  std::vector<uint32_t> acks;
  auto before = std::chrono::system_clock::now();
  // Each wait is limited to two seconds, so a lost packet ends the loop and fails the comparison
  // below instead of hanging.
  while (auto p = q->GetFor(2s)) {
    ASSERT_NE(p->Packet.TCPLayer(), nullptr);
    acks.push_back(p->Packet.TCPLayer()->Ack);
    EXPECT_GT(p->Time, before - 5s);  // a kernel capture time, not zero
    if (acks.size() == 3) break;
  }
  // Of the seven frames only the three SYN-ACKs to addresses of v0 arrive, in the order sent: 33,
  // 44 and 66.
  EXPECT_EQ(acks, (std::vector<uint32_t>{33, 44, 66}));
  // A short further wait shows that no filtered frame turns up late.
  EXPECT_FALSE(q->GetFor(200ms).has_value());

  c->AllClose();
  EXPECT_TRUE(c->Capturing().empty());
  // One line for each open capture, lo and v0.
  EXPECT_EQ(log->Count("AFPacketClose AFPacket Close"), 2u);
  EXPECT_EQ(log->Count("AF_PACKTE_CLOSE AF_PACKET(interface: v0) Close"), 1u);
}

TEST_F(CaptureNs, RescanOpensNewAndClosesVanishedInterfaces) {
  auto log = std::make_shared<RecordingLogger>();
  int listings = 0;
  bool failListing = false;
  // Wraps the real listing so the test can count the calls and make one fail on demand.
  auto lister = [&]() -> result::Result<std::vector<ListedInterface>> {
    ++listings;
    if (failListing) return result::Error{"listing broke"};
    return ListInterfaces();
  };
  auto c = AFPacketCapture::NewAFPacket(log, 100, 70, lister);
  cap_->Must("ip link add w0 type veth peer name w1");
  cap_->Must("ip addr add 10.3.0.1/24 dev w0");
  cap_->Must("ip link set w0 up");
  c->Reload();
  auto names = c->Capturing();
  EXPECT_NE(std::find(names.begin(), names.end(), "w0"), names.end());
  EXPECT_EQ(log->Count("AF_PACKTE_FIND_NEW_INTERFACE w0([dst host 10.3.0.1"), 1u);
  // Known interfaces are left as they are: nothing new, nothing logged.
  c->Reload();
  // Still one line after the second rescan, the same count as before.
  EXPECT_EQ(log->Count("AF_PACKTE_FIND_NEW_INTERFACE"), 1u);

  failListing = true;
  c->Reload();  // the error goes to standard output; nothing changes
  // A failed listing must not be taken for an empty one, which would close every capture.
  EXPECT_EQ(c->Capturing().size(), names.size());
  failListing = false;

  cap_->Must("ip link del w0");
  c->Reload();
  names = c->Capturing();
  EXPECT_EQ(std::find(names.begin(), names.end(), "w0"), names.end());
  // The vanished interface leaves both the open captures and the table of known interfaces.
  EXPECT_EQ(c->Interfaces().count("w0"), 0u);
  EXPECT_EQ(log->Count("AF_PACKTE_CLOSE AF_PACKET(interface: w0) Close"), 1u);
  // One listing when the capture is created and one for each of the four reloads, the failed one
  // included.
  EXPECT_EQ(listings, 5);
}

TEST_F(CaptureNs, QueueAboveTheThresholdIsLoggedAndStillQueued) {
  auto log = std::make_shared<RecordingLogger>();
  // 50 and the default 70 percent give a threshold of 0.
  auto c = AFPacketCapture::NewAFPacket(log, 50, 0);
  for (uint32_t i = 0; i < 3; ++i) sendFromPeer(segmentTo("10.2.0.1", 0x12, i));
  auto q = c->PacketChans();
  ASSERT_TRUE(Eventually([&] { return q->Size() == 3; }));
  // Three packets but two lines: if the length is compared before each packet is added, it is 0, 1
  // and 2, and only the last two exceed 0.
  EXPECT_EQ(log->Count("AF_PACKET Run AF_PACKET Channel overflow"), 2u);
}

TEST_F(CaptureNs, FullQueueDoesNotKeepCloseWaiting) {
  auto c = AFPacketCapture::NewAFPacket(nullptr, 1, 0);
  // The queue has room for one packet, and nothing takes packets out, so the reader is stuck with
  // the second in hand.
  for (uint32_t i = 0; i < 3; ++i) sendFromPeer(segmentTo("10.2.0.1", 0x12, i));
  ASSERT_TRUE(Eventually([&] { return c->PacketChans()->Size() == 1; }));
  std::this_thread::sleep_for(50ms);  // the reader now waits for room
  auto start = std::chrono::steady_clock::now();
  c->AllClose();
  // AllClose has to wake a reader that waits for room; otherwise it would wait for a thread that
  // cannot finish.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

}  // namespace
}  // namespace morvia::pcapture
