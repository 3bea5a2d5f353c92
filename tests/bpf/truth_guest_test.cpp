// Every figure of the probes against a truth known outside them: what the
// test's own sockets sent and received, TCP_INFO of the live socket, and
// the kernel's drop counters. The delayed-path cases run over a veth pair
// into a network namespace with netem delay, where the handshake completes
// in softirq and data is still queued when close() returns.
#include <fcntl.h>
#include <linux/tcp.h>  // tcp_info with the byte counters
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include <bpf/libbpf.h>

#include "bpf/harvest.h"
#include "bpf/losses.h"
#include "bpf/map_reader.h"
#include "lib/logger/empty_logger.h"
#include "guest_probes.h"
#include "support/eventually.h"
#include "support/tcp_info.h"

using namespace morvia::bpf;
using namespace morvia::bpf::guesttest;
using morvia::testsupport::Eventually;
using namespace std::chrono_literals;

namespace {

std::uint32_t countIf(const Map& m, const std::function<bool(const ProcessSessionKey&)>& pick,
                      std::uint32_t SessionStateValue::*field) {
  std::uint32_t n = 0;
  for (auto& [k, v] : m.Entries<ProcessSessionKey, SessionStateValue>())
    if (pick(k)) n += v.*field;
  return n;
}

sockaddr_in6 sa6mapped(const char* v4, int port) {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(static_cast<std::uint16_t>(port));
  std::string text = std::string("::ffff:") + v4;
  inet_pton(AF_INET6, text.c_str(), &a.sin6_addr);
  return a;
}

int localPort6(int fd) {
  sockaddr_in6 a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin6_port);
}

void readAll(int fd, std::size_t& got) {
  std::vector<char> buf(65536);
  for (;;) {
    ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) return;
    got += static_cast<std::size_t>(n);
  }
}

}  // namespace

// Errors returned by send and receive calls are not traffic.
TEST_F(Guest, ErrorReturnsAreNotCounted) {
  Map udp = map("udpSessionStateMap1");
  // A non-blocking receiver reads one datagram, then finds nothing.
  int srv = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0), cli = socket(AF_INET, SOCK_DGRAM, 0);
  auto s = sa("127.0.0.1", 5360);
  ASSERT_EQ(bind(srv, reinterpret_cast<sockaddr*>(&s), sizeof s), 0);
  char buf[200] = {};
  ASSERT_EQ(sendto(cli, buf, 100, 0, reinterpret_cast<sockaddr*>(&s), sizeof s), 100);
  pollfd p{srv, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 2000), 1);
  ASSERT_EQ(recv(srv, buf, sizeof buf, 0), 100);
  ASSERT_EQ(recv(srv, buf, sizeof buf, 0), -1);
  ASSERT_EQ(errno, EAGAIN);
  auto in = udp.Lookup<SessionStateValue>(key4("127.0.0.1", 5360, "127.0.0.1", localPort(cli)));
  ASSERT_TRUE(in) << (dumpRing(), "");
  EXPECT_EQ(in->recvCount, 1u);
  EXPECT_EQ(in->recvByte, 100u);
  close(srv);
  close(cli);

  // A connected sender whose peer is gone: refused sends add nothing.
  int snd = socket(AF_INET, SOCK_DGRAM, 0);
  auto gone = sa("127.0.0.1", 5361);
  ASSERT_EQ(connect(snd, reinterpret_cast<sockaddr*>(&gone), sizeof gone), 0);
  std::uint64_t sentBytes = 0, sentCount = 0;
  int refused = 0;
  for (int i = 0; i < 4; ++i) {
    ssize_t n = send(snd, buf, 60, 0);
    if (n > 0) sentBytes += static_cast<std::uint64_t>(n), ++sentCount;
    if (n < 0 && errno == ECONNREFUSED) ++refused;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_GT(refused, 0);
  auto out = udp.Lookup<SessionStateValue>(key4("127.0.0.1", localPort(snd), "127.0.0.1", 5361));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->sendCount, sentCount);
  EXPECT_EQ(out->sendByte, sentBytes);
  close(snd);

  // A reset session: the receive that reports the reset does not open it
  // again, so it ends with one close record.
  TcpPair t("127.0.0.1", 0, "127.0.0.1", 0, 100);
  linger lg{1, 0};
  setsockopt(t.afd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  ::close(t.afd);
  t.afd = -1;
  auto client = key4("127.0.0.1", t.clientPort, "127.0.0.1", t.serverPort);
  Map closes = map("closeStateMap");
  ASSERT_TRUE(Eventually([&] { return closes.Lookup<CloseStateValue>(client).has_value(); }, 3s));
  ASSERT_TRUE(closes.Delete(client));  // as the harvest does
  EXPECT_EQ(recv(t.cfd, buf, sizeof buf, 0), -1);
  EXPECT_EQ(errno, ECONNRESET);
  t.close();
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(map("sessionStateMap").Lookup<SessionStateValue>(client));
  EXPECT_FALSE(closes.Lookup<CloseStateValue>(client)) << "the session was closed twice";
}

// Every glibc DNS lookup is a short-lived UDP sender; more of them than the
// pending-call map holds must all be counted.
TEST_F(Guest, ManyShortLivedUdpSendersAreAllCounted) {
  constexpr int kSenders = 600;
  const int port = 5362;
  int srv = socket(AF_INET, SOCK_DGRAM, 0);
  int big = 8 << 20;
  setsockopt(srv, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
  auto s = sa("127.0.0.1", port);
  ASSERT_EQ(bind(srv, reinterpret_cast<sockaddr*>(&s), sizeof s), 0);
  std::set<std::uint32_t> senders;
  for (int i = 0; i < kSenders; ++i) {
    // A new process per datagram; vfork keeps this affordable under emulation.
    pid_t pid = vfork();
    if (pid == 0) {
      int fd = socket(AF_INET, SOCK_DGRAM, 0);
      static const char b[10] = {};
      _exit(sendto(fd, b, sizeof b, 0, reinterpret_cast<const sockaddr*>(&s), sizeof s) == 10 ? 0 : 1);
    }
    ASSERT_GT(pid, 0);
    int st = 0;
    waitpid(pid, &st, 0);
    ASSERT_EQ(st, 0);
    senders.insert(static_cast<std::uint32_t>(pid));
  }
  char b[64];
  int got = 0;
  while (recv(srv, b, sizeof b, MSG_DONTWAIT) == 10) ++got;
  close(srv);
  EXPECT_EQ(got, kSenders);
  Map udp = map("udpSessionStateMap1");
  auto sent = countIf(udp, [&](const ProcessSessionKey& k) {
    return k.fourTuple.dport == port && senders.count(k.pid);
  }, &SessionStateValue::sendCount);
  auto received = countIf(udp, [&](const ProcessSessionKey& k) {
    return k.fourTuple.sport == port && k.pid == static_cast<std::uint32_t>(getpid());
  }, &SessionStateValue::recvCount);
  EXPECT_EQ(sent, static_cast<std::uint32_t>(kSenders)) << (dumpRing(), "");
  EXPECT_EQ(received, static_cast<std::uint32_t>(kSenders));
  // Nothing stays pending once the calls returned, nor left by one program
  // of a receive pair for the other.
  EXPECT_LT((map("udpSendSock").Entries<std::uint64_t, ProcessSessionKey>().size()), 4u);
  EXPECT_LT((map("udpRecvSock").Entries<std::uint64_t, std::uint64_t>().size()), 4u);
}

// A datagram is counted once: an AF_INET6 socket sending to an IPv4 address
// passes both send functions, and a peek before the read consumes nothing.
TEST_F(Guest, EachDatagramCountsOnce) {
  int srv = socket(AF_INET, SOCK_DGRAM, 0), cli = socket(AF_INET6, SOCK_DGRAM, 0);
  auto s = sa("127.0.0.1", 5363);
  ASSERT_EQ(bind(srv, reinterpret_cast<sockaddr*>(&s), sizeof s), 0);
  auto to = sa6mapped("127.0.0.1", 5363);
  char buf[100] = {};
  ASSERT_EQ(sendto(cli, buf, 50, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 50);
  ASSERT_EQ(recv(srv, buf, sizeof buf, MSG_PEEK), 50);
  ASSERT_EQ(recv(srv, buf, sizeof buf, 0), 50);
  Map udp = map("udpSessionStateMap1");
  auto out = udp.Lookup<SessionStateValue>(key4("127.0.0.1", localPort6(cli), "127.0.0.1", 5363));
  auto in = udp.Lookup<SessionStateValue>(key4("127.0.0.1", 5363, "127.0.0.1", localPort6(cli)));
  ASSERT_TRUE(out && in) << (dumpRing(), "");
  EXPECT_EQ(out->sendCount, 1u);
  EXPECT_EQ(out->sendByte, 50u);
  EXPECT_EQ(out->headerLen, 42u);
  EXPECT_EQ(in->recvCount, 1u);
  EXPECT_EQ(in->recvByte, 50u);
  close(srv);
  close(cli);
}

// TCP between AF_INET6 sockets over ::ffff: addresses is IPv4 traffic.
TEST_F(Guest, DualStackTcpIsAnIpv4Session) {
  int lfd = socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  any.sin6_addr = in6addr_any;
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  ASSERT_EQ(listen(lfd, 4), 0);
  int port = localPort6(lfd);
  int cfd = socket(AF_INET6, SOCK_STREAM, 0);
  auto to = sa6mapped("127.0.0.1", port);
  ASSERT_EQ(connect(cfd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  int afd = accept(lfd, nullptr, nullptr);
  ASSERT_GE(afd, 0);
  char buf[1000] = {};
  ASSERT_EQ(send(cfd, buf, sizeof buf, 0), 1000);
  ASSERT_EQ(recv(afd, buf, sizeof buf, MSG_WAITALL), 1000);
  int cport = localPort6(cfd);
  Map st = map("sessionStateMap");
  auto out = st.Lookup<SessionStateValue>(key4("127.0.0.1", cport, "127.0.0.1", port));
  auto in = st.Lookup<SessionStateValue>(key4("127.0.0.1", port, "127.0.0.1", cport));
  ASSERT_TRUE(out && in) << (dumpRing(), "");
  EXPECT_EQ(out->ether, MV_IPV4_MARKER);
  EXPECT_EQ(out->direction, MV_DIRECTION_OUT);
  EXPECT_EQ(in->direction, MV_DIRECTION_IN);
  EXPECT_EQ(out->sendByte, 1000u);
  EXPECT_EQ(in->recvByte, 1000u);
  // Ethernet, IPv4 and the TCP header with its options.
  EXPECT_EQ(out->headerLen, 14u + 20u + 32u);
  for (auto& [k, v] : st.Entries<ProcessSessionKey, SessionStateValue>())
    EXPECT_FALSE(k.fourTuple.ipv == MV_IPV6_MARKER && (k.fourTuple.sport == port || k.fourTuple.dport == port));
  for (int fd : {cfd, afd, lfd}) close(fd);
}

// The bound-port map follows the sockets that hold the ports.
TEST_F(Guest, BoundPortsLeaveWithTheirSockets) {
  Map b = map("bindCheckMap");
  auto bound = [&](int port, int proto) { return b.Lookup<std::uint16_t>(bkey(port, proto)).has_value(); };
  // A TCP port bound but never listened on, and an IPv4 UDP port.
  int t = socket(AF_INET, SOCK_STREAM, 0), u = socket(AF_INET, SOCK_DGRAM, 0);
  auto a = sa("127.0.0.1", 5370);
  ASSERT_EQ(bind(t, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_TRUE(bound(5370, 6));
  EXPECT_TRUE(bound(5370, 17));
  close(t);
  close(u);
  EXPECT_TRUE(Eventually([&] { return !bound(5370, 6) && !bound(5370, 17); }, 2s));
  // A bind that fails marks nothing.
  int f = socket(AF_INET, SOCK_DGRAM, 0);
  auto foreign = sa("10.99.99.99", 5371);
  ASSERT_NE(bind(f, reinterpret_cast<sockaddr*>(&foreign), sizeof foreign), 0);
  EXPECT_FALSE(bound(5371, 17));
  close(f);
  // Two listeners share a port: the port stays until the last one goes.
  int l1 = socket(AF_INET, SOCK_STREAM, 0), l2 = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(l1, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  setsockopt(l2, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  auto r = sa("127.0.0.1", 5372);
  ASSERT_EQ(bind(l1, reinterpret_cast<sockaddr*>(&r), sizeof r), 0);
  ASSERT_EQ(bind(l2, reinterpret_cast<sockaddr*>(&r), sizeof r), 0);
  ASSERT_EQ(listen(l1, 4), 0);
  ASSERT_EQ(listen(l2, 4), 0);
  close(l1);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(bound(5372, 6)) << "a port still listened on was forgotten";
  close(l2);
  EXPECT_TRUE(Eventually([&] { return !bound(5372, 6); }, 2s));
}

// ---- over a delayed link ---------------------------------------------------

namespace {

constexpr const char* kHostIp = "10.77.0.1";
constexpr const char* kPeerIp = "10.77.0.2";
constexpr const char* kSnatIp = "10.77.0.3";

// A network namespace joined to this one by a veth pair with netem delay on
// both ends. Sockets made inside stay there.
class DelayedLink {
 public:
  // iproute2's own tools: the guest's shell prefers its built-in ones.
  static inline const std::string ip = "/usr/sbin/ip", tc = "/usr/sbin/tc";
  bool up = false;
  DelayedLink() {
    self_ = open("/proc/self/ns/net", O_RDONLY);
    if (unshare(CLONE_NEWNET) != 0) return;
    ns_ = open("/proc/self/ns/net", O_RDONLY);
    // Inside: the peer end goes to the namespace of pid 1, the host's.
    bool ok = sh(ip + " link set lo up && " + ip + " link add mvp1 type veth peer name mvp0 netns 1 && " + ip +
                 " addr add " + kPeerIp + "/24 dev mvp1 && " + ip + " link set mvp1 up && " + tc +
                 " qdisc add dev mvp1 root netem delay 15ms") == 0;
    setns(self_, CLONE_NEWNET);
    ok = ok && sh(ip + " addr add " + kHostIp + "/24 dev mvp0 && " + ip + " addr add " + kSnatIp +
                  "/32 dev mvp0 && " + ip + " link set mvp0 up && " + tc + " qdisc add dev mvp0 root netem delay 15ms") == 0;
    up = ok;
  }
  ~DelayedLink() {
    sh(ip + " link del mvp0 2>/dev/null");
    if (ns_ >= 0) close(ns_);
    if (self_ >= 0) close(self_);
  }
  // Runs fn inside the namespace (sockets, commands), then comes back.
  template <class F>
  auto inside(F fn) {
    setns(ns_, CLONE_NEWNET);
    auto r = fn();
    setns(self_, CLONE_NEWNET);
    return r;
  }

 private:
  int self_ = -1, ns_ = -1;
};

int listener(const char* ip, int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  auto a = sa(ip, port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 64) != 0) return -1;
  return fd;
}

int connectTo(const char* ip, int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  auto a = sa(ip, port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// One delayed link serves every test that needs it; it goes at exit.
DelayedLink& delayedLink() {
  static DelayedLink link;
  return link;
}

// close() returns while written data is still queued; the session's final
// figures are those of its real end.
TEST_F(Guest, DataQueuedAtCloseIsCounted) {
  DelayedLink& link = delayedLink();
  ASSERT_TRUE(link.up) << "no delayed link";
  constexpr std::size_t kBytes = 2 << 20;
  int lfd = listener(kHostIp, 5380);
  ASSERT_GE(lfd, 0);
  int cfd = link.inside([] { return connectTo(kHostIp, 5380); });
  ASSERT_GE(cfd, 0);
  int afd = accept(lfd, nullptr, nullptr);
  ASSERT_GE(afd, 0);
  int cport = localPort(cfd);
  std::thread writer([afd] {
    std::vector<char> data(kBytes, 'd');
    std::size_t off = 0;
    while (off < data.size()) {
      ssize_t n = send(afd, data.data() + off, data.size() - off, 0);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    close(afd);
  });
  std::size_t got = 0;
  readAll(cfd, got);
  writer.join();
  close(cfd);
  close(lfd);
  ASSERT_EQ(got, kBytes);
  auto server = key4(kHostIp, 5380, kPeerIp, cport);
  auto client = key4(kPeerIp, cport, kHostIp, 5380);
  Map closes = map("closeStateMap");
  ASSERT_TRUE(Eventually([&] {
    return closes.Lookup<CloseStateValue>(server) && closes.Lookup<CloseStateValue>(client);
  }, 5s)) << (dumpRing(), "");
  EXPECT_GE(closes.Lookup<CloseStateValue>(server)->sessionState.sendByte, kBytes);
  EXPECT_EQ(closes.Lookup<CloseStateValue>(client)->sessionState.recvByte, kBytes);
}

// The handshake of a connect completes in softirq under whatever task runs;
// the session and its figures belong to the caller.
TEST_F(Guest, ConnectsBelongToTheirCaller) {
  DelayedLink& link = delayedLink();
  ASSERT_TRUE(link.up) << "no delayed link";
  int lfd = link.inside([] { return listener(kPeerIp, 5381); });
  ASSERT_GE(lfd, 0);
  // Busy processes for the softirq to interrupt.
  std::vector<pid_t> spinners;
  for (int i = 0; i < 2; ++i) {
    pid_t p = fork();
    if (p == 0)
      for (;;) {
      }
    spinners.push_back(p);
  }
  const auto self = static_cast<std::uint32_t>(getpid());
  std::vector<int> fds;
  std::vector<ProcessSessionKey> keys;
  for (int i = 0; i < 10; ++i) {
    int fd = connectTo(kPeerIp, 5381);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    keys.push_back(key4(kHostIp, localPort(fd), kPeerIp, 5381));
  }
  Map info = map("sessionInfoMap"), tcp = map("tcpStateMap");
  for (auto& k : keys) {
    auto si = info.Lookup<SessionInfo>(k.fourTuple);
    ASSERT_TRUE(si) << (dumpRing(), "");
    EXPECT_EQ(si->pid[0], self);
    EXPECT_EQ(si->pid[1], 0u) << "a foreign process " << si->pid[1] << " owns the connection";
    auto t = tcp.Lookup<TCPStateValue>(k);
    ASSERT_TRUE(t);
    // The handshake's round trip is the caller's first latency sample.
    EXPECT_GE(t->latency, 25000u);
  }
  for (pid_t p : spinners) kill(p, SIGKILL), waitpid(p, nullptr, 0);
  for (int fd : fds) close(fd);
  close(lfd);
  Map closes = map("closeStateMap");
  ASSERT_TRUE(Eventually([&] {
    for (auto& k : keys)
      if (!closes.Lookup<CloseStateValue>(k)) return false;
    return true;
  }, 5s));
  for (auto& [k, v] : closes.Entries<ProcessSessionKey, CloseStateValue>())
    if (k.fourTuple.dport == 5381) {
      EXPECT_EQ(k.pid, self) << "close record under a foreign process";
    }
  for (auto& [k, v] : tcp.Entries<ProcessSessionKey, TCPStateValue>())
    EXPECT_NE(k.fourTuple.dport, 5381) << "TCP figures under process " << k.pid;
}

// Retransmissions and losses are the kernel's own cumulative counts, the
// timeout its current value in milliseconds.
TEST_F(Guest, RetransmissionsAndTimeoutAreTheKernels) {
  DelayedLink& link = delayedLink();
  ASSERT_TRUE(link.up) << "no delayed link";
  // Every 8th data packet towards the server is dropped.
  ASSERT_EQ(link.inside([] {
    return sh("nft add table inet mvdrop && nft add chain inet mvdrop in '{ type filter hook input priority 0; }' "
              "&& nft add rule inet mvdrop in tcp dport 5382 meta length gt 200 numgen inc mod 8 == 0 drop");
  }), 0);
  int lfd = link.inside([] { return listener(kPeerIp, 5382); });
  ASSERT_GE(lfd, 0);
  int cfd = connectTo(kPeerIp, 5382);
  ASSERT_GE(cfd, 0);
  int afd = accept(lfd, nullptr, nullptr);
  ASSERT_GE(afd, 0);
  constexpr std::size_t kBytes = 32 * 16384;
  std::size_t got = 0;
  std::thread reader([&] {
    std::vector<char> buf(65536);
    while (got < kBytes) {
      ssize_t n = recv(afd, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    shutdown(afd, SHUT_WR);
  });
  std::vector<char> chunk(16384, 'r');
  for (int i = 0; i < 32; ++i) ASSERT_EQ(send(cfd, chunk.data(), chunk.size(), 0), 16384);
  reader.join();
  ASSERT_EQ(got, kBytes);
  std::this_thread::sleep_for(300ms);  // the last acknowledgements and the server's FIN
  // A receive of the FIN refreshes the session's figures; then the kernel's own.
  ASSERT_EQ(recv(cfd, chunk.data(), 1, MSG_DONTWAIT), 0);
  auto k = key4(kHostIp, localPort(cfd), kPeerIp, 5382);
  tcp_info ti = morvia::testsupport::TcpInfo(cfd);
  auto t = map("tcpStateMap").Lookup<TCPStateValue>(k);
  ASSERT_TRUE(t) << (dumpRing(), "");
  std::printf("  retransmitted %u (kernel %u), lost %u, rto %u ms (kernel %u us)\n", t->retransCount,
              ti.tcpi_total_retrans, t->lostCount, t->rto, ti.tcpi_rto);
  EXPECT_GT(ti.tcpi_total_retrans, 0u);
  EXPECT_EQ(t->retransCount, ti.tcpi_total_retrans);
  EXPECT_GT(t->lostCount, 0u);
  EXPECT_LE(t->lostCount, ti.tcpi_total_retrans);
  EXPECT_NEAR(static_cast<double>(t->rto), ti.tcpi_rto / 1000.0, 1.0);
  close(cfd);
  close(afd);
  close(lfd);
  link.inside([] { return sh("nft delete table inet mvdrop"); });
}

// Source NAT only: the rewritten destinations of its replies are not
// destination NAT of any session.
TEST_F(Guest, SourceNatRecordsNoDestinationNat) {
  DelayedLink& link = delayedLink();
  ASSERT_TRUE(link.up) << "no delayed link";
  ASSERT_EQ(sh("nft add table ip mvsnat && nft add chain ip mvsnat post '{ type nat hook postrouting priority 100; }' "
               "&& nft add rule ip mvsnat post ip daddr " + std::string(kPeerIp) + " tcp dport 5383 snat to " +
               kSnatIp),
            0);
  int lfd = link.inside([] { return listener(kPeerIp, 5383); });
  ASSERT_GE(lfd, 0);
  int cfd = connectTo(kPeerIp, 5383);
  ASSERT_GE(cfd, 0);
  int afd = accept(lfd, nullptr, nullptr);
  ASSERT_GE(afd, 0);
  char buf[500] = {};
  ASSERT_EQ(send(afd, buf, sizeof buf, 0), 500);
  ASSERT_EQ(recv(cfd, buf, sizeof buf, MSG_WAITALL), 500);
  for (auto& [k, v] : map("dNatTable").Entries<natKey, natValue>())
    EXPECT_FALSE(k.dip == ip4(kSnatIp) || k.sip == ip4(kPeerIp)) << "a reply was taken for destination NAT";
  for (int fd : {cfd, afd, lfd}) close(fd);
  sh("nft delete table ip mvsnat");
}

// A session keeps the NAT address it was seen with until its close record,
// also when the rewrite table no longer holds it.
TEST_F(Guest, NatAddressLastsToTheCloseRecord) {
  DelayedLink& link = delayedLink();
  ASSERT_TRUE(link.up) << "no delayed link";
  ASSERT_EQ(sh(DelayedLink::ip + " route add 10.96.0.20/32 dev mvp0 && nft add table ip mvdnat && nft add chain ip mvdnat out "
               "'{ type nat hook output priority -100; }' && nft add rule ip mvdnat out ip daddr 10.96.0.20 tcp "
               "dport 80 dnat to " + std::string(kPeerIp) + ":5384"),
            0);
  int lfd = link.inside([] { return listener(kPeerIp, 5384); });
  ASSERT_GE(lfd, 0);
  int cfd = connectTo("10.96.0.20", 80);
  ASSERT_GE(cfd, 0);
  int afd = link.inside([lfd] { return accept(lfd, nullptr, nullptr); });
  ASSERT_GE(afd, 0);
  char buf[300] = {};
  ASSERT_EQ(send(cfd, buf, sizeof buf, 0), 300);
  ASSERT_EQ(recv(afd, buf, sizeof buf, MSG_WAITALL), 300);
  auto k = key4(kHostIp, localPort(cfd), "10.96.0.20", 80);
  auto sv = map("sessionStateMap").Lookup<SessionStateValue>(k);
  ASSERT_TRUE(sv) << (dumpRing(), "");
  EXPECT_EQ(sv->natDaddr, ip4(kPeerIp));
  // The rewrite leaves the table (as under eviction); the peer resets, so
  // no packet of ours passes the NAT hook again before the end.
  for (auto& [nk, nv] : map("dNatTable").Entries<natKey, natValue>()) (void)map("dNatTable").Delete(nk);
  linger lg{1, 0};
  setsockopt(afd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  close(afd);
  Map closes = map("closeStateMap");
  ASSERT_TRUE(Eventually([&] { return closes.Lookup<CloseStateValue>(k).has_value(); }, 5s)) << (dumpRing(), "");
  EXPECT_EQ(closes.Lookup<CloseStateValue>(k)->sessionState.natDaddr, ip4(kPeerIp));
  close(cfd);
  close(lfd);
  sh("nft delete table ip mvdnat; " + DelayedLink::ip + " route del 10.96.0.20/32 dev mvp0");
}

namespace {

// Datagrams from sender threads to a non-blocking receiver on more threads
// than CPUs, with CPU hogs so that the scheduler preempts senders, also
// inside probe programs. `during` runs on its own thread while they send.
struct UdpBurst {
  static constexpr int kSenders = 4, kEach = 300, kSize = 300;
  std::set<int> ports;  // the senders' local ports
  int received = 0;
};

UdpBurst sendFromThreads(int port, const std::function<void(const std::atomic<bool>&)>& during) {
  UdpBurst out;
  int srv = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  int big = 8 << 20;
  setsockopt(srv, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
  auto s = sa("127.0.0.1", port);
  EXPECT_EQ(bind(srv, reinterpret_cast<sockaddr*>(&s), sizeof s), 0);
  std::atomic<bool> stop{false};
  std::atomic<int> got{0};
  std::thread rx([&] {
    char b[2048];
    while (!stop) {
      ssize_t n = recv(srv, b, sizeof b, 0);
      if (n > 0) {
        ++got;
      } else {
        pollfd p{srv, POLLIN, 0};
        poll(&p, 1, 20);
      }
    }
  });
  std::vector<std::thread> ts;
  std::mutex mu;
  std::atomic<bool> sending{true};
  for (int i = 0; i < 2; ++i)  // CPU hogs: the scheduler preempts senders
    ts.emplace_back([&] {
      while (sending) {
      }
    });
  std::thread side([&] { during(sending); });
  std::vector<std::thread> senders;
  for (int i = 0; i < UdpBurst::kSenders; ++i)
    senders.emplace_back([&] {
      int fd = socket(AF_INET, SOCK_DGRAM, 0);
      char b[UdpBurst::kSize] = {};
      for (int k = 0; k < UdpBurst::kEach; ++k)
        EXPECT_EQ(sendto(fd, b, UdpBurst::kSize, 0, reinterpret_cast<const sockaddr*>(&s), sizeof s),
                  UdpBurst::kSize);
      std::lock_guard<std::mutex> l(mu);
      out.ports.insert(localPort(fd));
      close(fd);
    });
  for (auto& t : senders) t.join();
  sending = false;
  side.join();
  for (auto& t : ts) t.join();
  EXPECT_TRUE(Eventually([&] { return got.load() == UdpBurst::kSenders * UdpBurst::kEach; }, 10s)) << got.load();
  stop = true;
  rx.join();
  close(srv);
  out.received = got.load();
  return out;
}

// Runs the kernel skipped per program since the snapshot was taken.
struct SkippedRuns {
  std::map<std::string, std::uint64_t> at;
  explicit SkippedRuns(const BpfObjects& o) {
    for (bpf_program* p : o.AllPrograms()) at[bpf_program__name(p)] = ReadSkippedRuns({bpf_program__fd(p)});
  }
  // Prints the programs that had runs skipped since `before`.
  void PrintSince(const SkippedRuns& before) const {
    for (const auto& [name, count] : at)
      if (count > before.at.at(name))
        std::printf("  runs skipped %s %llu\n", name.c_str(),
                    static_cast<unsigned long long>(count - before.at.at(name)));
  }
  // At most this many datagrams were lost: only a call whose counting
  // programs the kernel skipped can lose one. A trampoline program and its
  // spare are both skipped when a task was preempted inside each on the same
  // CPU; a kprobe program is skipped while any BPF program or map syscall is
  // under way on its CPU (the drain's, preempted there). The kernel counts
  // every skip and the agent shows them.
  std::uint64_t UdpLossBoundSince(const SkippedRuns& before) const {
    std::uint64_t n = 0;
    for (const auto& [name, count] : at) {
      const bool spare = name.size() > 6 && name.compare(name.size() - 6, 6, "_spare") == 0;
      const bool udpPath = name.find("udp") != std::string::npos || name.find("make_skb") != std::string::npos;
      if (spare || !udpPath) continue;
      const std::uint64_t first = count - before.at.at(name);
      auto twin = at.find(name + "_spare");
      const std::uint64_t second = twin == at.end() ? first : twin->second - before.at.at(twin->first);
      if (first || second)
        std::printf("  runs skipped %s %llu, its spare %llu\n", name.c_str(), static_cast<unsigned long long>(first),
                    twin == at.end() ? 0ull : static_cast<unsigned long long>(second));
      n += std::min(first, second);
    }
    return n;
  }
};

// Every datagram counted but for calls the kernel skipped (none on a kernel
// that does not preempt probe programs and map syscalls).
void expectAllCountedButSkipped(std::uint64_t counted, std::uint64_t all, std::uint64_t lossBound,
                                const char* what) {
  EXPECT_LE(counted, all) << what;
  EXPECT_LE(all - std::min(counted, all), lossBound) << what << ": " << counted << " of " << all;
}

}  // namespace

// A probe program interrupted by the scheduler must not cost another thread
// its datagram.
TEST_F(Guest, UdpThreadsOutnumberingCpusAreAllCounted) {
  const int port = 5364;
  const SkippedRuns before(*shared.objects);
  const auto lostBefore = ReadLossCounts(map("lossCount"));
  UdpBurst b = sendFromThreads(port, [](const std::atomic<bool>&) {});
  Map udp = map("udpSessionStateMap1");
  auto sent = countIf(udp, [&](const ProcessSessionKey& k) {
    return k.fourTuple.dport == port && b.ports.count(k.fourTuple.sport);
  }, &SessionStateValue::sendCount);
  auto received = countIf(udp, [&](const ProcessSessionKey& k) {
    return k.fourTuple.sport == port && b.ports.count(k.fourTuple.dport);
  }, &SessionStateValue::recvCount);
  const std::uint64_t lossBound = SkippedRuns(*shared.objects).UdpLossBoundSince(before);
  constexpr auto kAll = static_cast<std::uint64_t>(UdpBurst::kSenders * UdpBurst::kEach);
  expectAllCountedButSkipped(sent, kAll, lossBound, "sent");
  expectAllCountedButSkipped(received, kAll, lossBound, "received");
  // A send's key still waiting when the next is stored is a return that
  // never ran: none but for runs the kernel skipped.
  const auto lostAfter = ReadLossCounts(map("lossCount"));
  ASSERT_TRUE(lostBefore && lostAfter);
  EXPECT_LE((*lostAfter)[MV_LOSS_RETURN] - (*lostBefore)[MV_LOSS_RETURN], lossBound);
}

// The same traffic drained as the agent does, but every few milliseconds: a
// probe preempted between reading the map index and adding to the map it
// names still has its datagram counted once the drain takes that map.
TEST_F(Guest, UdpDrainedWhileProbesArePreemptedLosesNothing) {
  // Kprobe programs are skipped on a CPU where the drain's own map syscall is
  // under way; where the kernel preempts that syscall (newest), a drain beside
  // busy senders loses their datagrams in this flavour, uncounted by kernels
  // that do not count kprobe skips.
  if (flavour == AttachFlavour::kKprobe) GTEST_SKIP() << "trampolines only";
  const int port = 5365;
  morvia::logger::EmptyLogger log;
  morvia::tagutil::Scanner scanner;
  SessionMerge merge;
  TaggingOptions opt;
  opt.hostName = "guest";
  SessionTagger tagger(opt, merge, scanner, nullptr, log);
  Harvester harvester(merge, tagger, log);
  const HarvestMaps maps = HarvestMaps::From(*shared.objects);
  CloseEventTable prev;
  int drains = 0;
  const SkippedRuns before(*shared.objects);
  UdpBurst b = sendFromThreads(port, [&](const std::atomic<bool>& sending) {
    while (sending) {  // as often as it can: every drain switches the maps
      harvester.drainEnded(maps, 1, prev);
      ++drains;
    }
  });
  harvester.drainEnded(maps, 1, prev);  // both maps once more: nothing left behind
  harvester.drainEnded(maps, 1, prev);
  (void)harvester.intervalProcess(0, maps, 1, 1, std::move(prev));
  ASSERT_TRUE(map("udpSwitchIndex").Update(std::uint8_t{0}, std::uint8_t{1}));  // as the other tests expect
  std::uint64_t sent = 0, received = 0;
  for (const auto& [k, r] : merge.tagMergeDataMap[kCategoryUdp]) {
    if (k.ForeignPort == port) sent += r.SendCount;
    if (k.LocalPort == port) received += r.RecvCount;
  }
  std::printf("  %d drains while sending\n", drains);
  const std::uint64_t lossBound = SkippedRuns(*shared.objects).UdpLossBoundSince(before);
  constexpr auto kAll = static_cast<std::uint64_t>(UdpBurst::kSenders * UdpBurst::kEach);
  expectAllCountedButSkipped(sent, kAll, lossBound, "sent");
  expectAllCountedButSkipped(received, kAll, lossBound, "received");
}

namespace {

// A storm of short connections, each sending `req` bytes, while a thread
// drains the close records once a second as the collector does. Returns
// every close record by its key, in the order drained.
struct StormRecords {
  std::map<std::vector<std::uint8_t>, std::vector<CloseStateValue>> byKey;
  std::vector<int> clientPorts;
  std::uint64_t waiting = 0;
};

StormRecords runStorm(Map closeMap, Map lossMap, const char* serverIp, int serverPort, int conns, int threads,
                      std::function<int()> makeListener) {
  StormRecords out;
  int lfd = makeListener();
  EXPECT_GE(lfd, 0);
  std::vector<std::thread> servers;
  for (int t = 0; t < threads; ++t)
    servers.emplace_back([lfd] {
      for (;;) {
        int fd = accept(lfd, nullptr, nullptr);
        if (fd < 0) return;
        char b[512];
        while (recv(fd, b, sizeof b, 0) > 0) {
        }
        close(fd);
      }
    });
  std::mutex mu;
  std::atomic<bool> storming{true};
  std::thread drain([&] {
    auto take = [&] {
      for (auto& [k, v] : ReadMap<ProcessSessionKey, CloseStateValue>(closeMap, true)) {
        std::vector<std::uint8_t> key(reinterpret_cast<const std::uint8_t*>(&k),
                                      reinterpret_cast<const std::uint8_t*>(&k) + sizeof k);
        out.byKey[key].push_back(v);
      }
    };
    while (storming) {
      take();
      std::this_thread::sleep_for(1s);
    }
    std::this_thread::sleep_for(2s);
    take();
  });
  std::atomic<int> next{0};
  std::vector<std::thread> hogs;
  for (int i = 0; i < stormHogs; ++i)
    hogs.emplace_back([&] {
      while (storming) {
      }
    });
  std::vector<std::thread> clients;
  for (int t = 0; t < threads; ++t)
    clients.emplace_back([&] {
      while (next++ < conns) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        auto a = sa(serverIp, serverPort);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
          ADD_FAILURE() << strerror(errno);
          close(fd);
          continue;
        }
        char b[100] = {};
        EXPECT_EQ(send(fd, b, sizeof b, 0), 100);
        {
          std::lock_guard g(mu);
          out.clientPorts.push_back(localPort(fd));
        }
        close(fd);
      }
    });
  for (auto& t : clients) t.join();
  storming = false;
  for (auto& t : hogs) t.join();
  drain.join();
  shutdown(lfd, SHUT_RDWR);
  for (auto& t : servers) t.join();
  close(lfd);
  (void)lossMap;
  return out;
}

}  // namespace

// Every connection of a storm ends in exactly one close record per side,
// holding its bytes, while the records are drained as they come.
TEST_F(Guest, EveryConnectionOfAStormClosesOnce) {
  // Kprobe programs are skipped on a CPU where any other BPF program, or the
  // map syscall of the drain, is running: a close there is lost in every
  // close path alike, which this flavour cannot help.
  if (flavour == AttachFlavour::kKprobe) GTEST_SKIP() << "trampolines only";
  DelayedLink& link = delayedLink();
  ASSERT_TRUE(link.up);
  const int port = 5371, conns = stormConns;
  const SkippedRuns before(*shared.objects);
  auto rec = runStorm(map("closeStateMap"), map("lossCount"), kPeerIp, port, conns, 6, [&] {
    return link.inside([&] { return listener(kPeerIp, port); });
  });
  SkippedRuns(*shared.objects).PrintSince(before);
  ASSERT_EQ(rec.clientPorts.size(), static_cast<std::size_t>(conns));
  // A client port can come round again within the storm: each use is a
  // session of the same key, and each session is counted once.
  std::map<int, int> uses;
  for (int p : rec.clientPorts) ++uses[p];
  int wrong = 0, reused = 0, folded = 0;
  for (auto [p, n] : uses) {
    reused += n > 1;
    for (bool isOut : {true, false}) {
      auto k = isOut ? key4(kHostIp, p, kPeerIp, port) : key4(kPeerIp, port, kHostIp, p);
      std::vector<std::uint8_t> key(reinterpret_cast<const std::uint8_t*>(&k),
                                    reinterpret_cast<const std::uint8_t*>(&k) + sizeof k);
      std::uint64_t sessions = 0, bytes = 0, again = 0;
      std::string seen;
      if (auto it = rec.byKey.find(key); it != rec.byKey.end())
        for (const auto& v : it->second) {
          sessions += 1 + v.folded;
          folded += v.folded > 0;
          bytes += isOut ? v.sessionState.sendByte : v.sessionState.recvByte;
          again += v.tcpState.retransCount;
          seen += " [dir " + std::to_string(v.sessionState.direction) + " bytes " +
                  std::to_string(isOut ? v.sessionState.sendByte : v.sessionState.recvByte) + " retrans " +
                  std::to_string(v.tcpState.retransCount) + " folded " + std::to_string(v.folded) + "]";
        }
      // Data sent again counts as sent: a client's 100 bytes at most once
      // more per retransmission.
      const bool bytesOk = isOut ? bytes >= 100u * n && bytes <= 100u * (n + again) : bytes == 100u * n;
      if (sessions != static_cast<std::uint64_t>(n) || !bytesOk) {
        ++wrong;
        std::printf("  %s side of client port %d, %d sessions:%s\n", isOut ? "OUT" : "IN", p, n, seen.c_str());
      }
    }
  }
  std::printf("  storm of %d: %d client ports used again, %d records holding more than one session, %d sides wrong\n",
              conns, reused, folded, wrong);
  EXPECT_EQ(wrong, 0);
}
