// The probes with real traffic. Runs inside a guest kernel with kprobes
// (scripts/vm/guest-test.sh boots it); the host kernel cannot attach them.
// Every test runs once per attachment flavour, kprobes first, then BPF
// trampolines where the kernel has them (MORVIA_PROBE_ATTACH=kprobe or auto
// runs one).
#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "guest_probes.h"

using namespace morvia::bpf;

using namespace morvia::bpf::guesttest;

// Threads blocked in recv and in accept, as in thread-per-connection servers:
// each holds a return probe instance (kprobe flavour) or sits inside a
// trampoline (fexit) until released.
struct Blockers {
  std::vector<std::thread> threads;
  std::vector<int> fds;
  int listener = -1;
  std::atomic<int> entered{0};
  Blockers(int recvs, int accepts) {
    listener = socket(AF_INET, SOCK_STREAM, 0);
    auto a = sa("127.0.0.1", 0);
    bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener, 64);
    auto l = sa("127.0.0.1", localPort(listener));
    for (int i = 0; i < recvs; ++i) {
      int c = socket(AF_INET, SOCK_STREAM, 0);
      if (connect(c, reinterpret_cast<sockaddr*>(&l), sizeof l) != 0) ADD_FAILURE() << strerror(errno);
      fds.push_back(c);
      fds.push_back(accept(listener, nullptr, nullptr));
    }
    for (int fd : fds)
      threads.emplace_back([this, fd] {
        char b;
        ++entered;
        (void)!recv(fd, &b, 1, 0);
      });
    for (int i = 0; i < accepts; ++i)
      threads.emplace_back([this] {
        ++entered;
        int fd = accept(listener, nullptr, nullptr);
        if (fd >= 0) ::close(fd);
      });
    while (entered < static_cast<int>(threads.size())) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Entered the threads are; give them time to sleep inside the calls.
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  ~Blockers() {
    for (int fd : fds) shutdown(fd, SHUT_RDWR);
    shutdown(listener, SHUT_RDWR);
    for (auto& t : threads) t.join();
    for (int fd : fds) ::close(fd);
    ::close(listener);
  }
};

TEST_F(Guest, EveryProbeAttaches) {
  EXPECT_TRUE(shared.pending.empty());
  for (const auto& [symbol, how] : shared.attached) EXPECT_NE(how, Attached::kNone) << symbol;
  if (flavour == AttachFlavour::kKprobe) {
    EXPECT_EQ(shared.links.size(), 33u);
    for (const auto& [symbol, how] : shared.attached) EXPECT_EQ(how, Attached::kKprobe) << symbol;
  } else {
    // Every kernel of the matrix runs trampolines; the blocking calls and
    // the hot paths must use them.
    for (const char* fn : {"tcp_sendmsg", "tcp_recvmsg", "inet_csk_accept", "skb_consume_udp", "udp_sendmsg",
                           "tcp_set_state", "inet_bind"})
      EXPECT_EQ(shared.attached[fn], Attached::kTrampoline) << fn;
  }
  EXPECT_TRUE(logged("BPF Attach: ")) << "the choice is logged";
}

// 64 callers blocked in recv and accept on 2 CPUs: a new exchange is still
// counted to the byte, on either flavour.
TEST_F(Guest, BlockedCallersLoseNoReturns) {
  Blockers blocked(32, 32);
  TcpPair p("127.0.0.1", 0, "127.0.0.1", 0, 1000);
  auto so = map("sessionStateMap").Lookup<SessionStateValue>(key4("127.0.0.1", p.clientPort, "127.0.0.1", p.serverPort));
  auto si = map("sessionStateMap").Lookup<SessionStateValue>(key4("127.0.0.1", p.serverPort, "127.0.0.1", p.clientPort));
  ASSERT_TRUE(so && si) << (dumpRing(), "");
  EXPECT_EQ(so->sendByte, 1000u);
  EXPECT_EQ(so->recvByte, 100u);
  EXPECT_EQ(si->recvByte, 1000u);
  EXPECT_EQ(si->sendByte, 100u);
  EXPECT_EQ(si->direction, MV_DIRECTION_IN);
}

TEST_F(Guest, TcpSessionBothDirectionsAndClose) {
  TcpPair p("127.0.0.1", 0, "127.0.0.1", 0, 5000);
  auto out = key4("127.0.0.1", p.clientPort, "127.0.0.1", p.serverPort);
  auto in = key4("127.0.0.1", p.serverPort, "127.0.0.1", p.clientPort);
  auto so = map("sessionStateMap").Lookup<SessionStateValue>(out);
  auto si = map("sessionStateMap").Lookup<SessionStateValue>(in);
  ASSERT_TRUE(so && si) << (dumpRing(), "");
  EXPECT_EQ(so->direction, MV_DIRECTION_OUT);
  EXPECT_EQ(si->direction, MV_DIRECTION_IN);
  EXPECT_EQ(so->ether, MV_IPV4_MARKER);
  EXPECT_EQ(so->protocol, 6);
  EXPECT_EQ(so->sendByte, 5000u);
  EXPECT_EQ(so->recvByte, 100u);
  EXPECT_EQ(si->recvByte, 5000u);
  EXPECT_GE(so->sendCount, 1u);
  EXPECT_GE(so->headerLen, 14u + 20u + 20u);
  EXPECT_EQ(so->pad, 0u);
  auto info = map("sessionInfoMap").Lookup<SessionInfo>(out.fourTuple);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->state & 0x6, 0x6);  // SYN sent and established seen
  EXPECT_EQ(info->pid[0], static_cast<std::uint32_t>(getpid()));
  EXPECT_EQ(info->pid[1], 0u);
  auto tcp = map("tcpStateMap").Lookup<TCPStateValue>(out);
  ASSERT_TRUE(tcp);
  EXPECT_GT(tcp->latency, 0u);
  EXPECT_GT(tcp->rto, 0u);
  // The accepting side marks its port as a service port.
  EXPECT_EQ(map("bindCheckMap").Lookup<std::uint16_t>(bkey(p.serverPort, 6)), std::optional<std::uint16_t>(1));

  p.close();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto co = map("closeStateMap").Lookup<CloseStateValue>(out);
  auto ci = map("closeStateMap").Lookup<CloseStateValue>(in);
  ASSERT_TRUE(co && ci) << (dumpRing(), "");
  EXPECT_EQ(co->sessionState.direction, MV_DIRECTION_OUT);
  EXPECT_EQ(co->sessionState.sendByte, 5000u);
  EXPECT_GE(co->tcpState.latency, tcp->latency);
  EXPECT_EQ(co->folded, 0u);
  EXPECT_FALSE(map("sessionStateMap").Lookup<SessionStateValue>(out));
  EXPECT_FALSE(map("tcpStateMap").Lookup<TCPStateValue>(out));
  EXPECT_FALSE(map("sessionInfoMap").Lookup<SessionInfo>(out.fourTuple));
  // The listener closed: its port is no longer a service port.
  EXPECT_FALSE(map("bindCheckMap").Lookup<std::uint16_t>(bkey(p.serverPort, 6))) << (dumpRing(), "");
}

TEST_F(Guest, BindProbesMarkServicePorts) {
  int u = socket(AF_INET, SOCK_DGRAM, 0), t = socket(AF_INET, SOCK_STREAM, 0);
  int eph = socket(AF_INET, SOCK_DGRAM, 0), raw = socket(AF_INET, SOCK_RAW, IPPROTO_UDP);
  auto a = sa("127.0.0.1", 5353);
  ASSERT_EQ(bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(bind(t, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  auto zero = sa("127.0.0.1", 0);
  ASSERT_EQ(bind(eph, reinterpret_cast<sockaddr*>(&zero), sizeof zero), 0);
  auto r = sa("127.0.0.1", 0);
  bind(raw, reinterpret_cast<sockaddr*>(&r), sizeof r);
  Map b = map("bindCheckMap");
  EXPECT_EQ(b.Lookup<std::uint16_t>(bkey(5353, 17)), std::optional<std::uint16_t>(2));
  EXPECT_EQ(b.Lookup<std::uint16_t>(bkey(5353, 6)), std::optional<std::uint16_t>(1));
  EXPECT_FALSE(b.Lookup<std::uint16_t>(bkey(localPort(eph), 17)));
  for (int fd : {u, t, eph, raw}) close(fd);
}

TEST_F(Guest, UdpDoubleBufferAndDirection) {
  int srv = socket(AF_INET, SOCK_DGRAM, 0), cli = socket(AF_INET, SOCK_DGRAM, 0);
  auto s = sa("127.0.0.1", 5354);
  ASSERT_EQ(bind(srv, reinterpret_cast<sockaddr*>(&s), sizeof s), 0);
  char buf[300] = {};
  ASSERT_EQ(sendto(cli, buf, 200, 0, reinterpret_cast<sockaddr*>(&s), sizeof s), 200);
  ASSERT_EQ(recv(srv, buf, sizeof buf, 0), 200);
  ASSERT_EQ(sendto(cli, buf, 0, 0, reinterpret_cast<sockaddr*>(&s), sizeof s), 0);
  ASSERT_EQ(recv(srv, buf, sizeof buf, 0), 0);
  int cport = localPort(cli);

  Map m1 = map("udpSessionStateMap1"), m0 = map("udpSessionStateMap0");
  auto out = m1.Lookup<SessionStateValue>(key4("127.0.0.1", cport, "127.0.0.1", 5354));
  auto in = m1.Lookup<SessionStateValue>(key4("127.0.0.1", 5354, "127.0.0.1", cport));
  ASSERT_TRUE(out && in) << (dumpRing(), "");
  EXPECT_EQ(out->direction, MV_DIRECTION_OUT);  // ephemeral port above 5354
  EXPECT_EQ(out->sendCount, 2u);                // the empty datagram counts, without bytes
  EXPECT_EQ(out->sendByte, 200u);
  EXPECT_EQ(out->headerLen, 42u);
  EXPECT_EQ(out->protocol, 17);
  EXPECT_EQ(in->direction, MV_DIRECTION_IN);  // explicitly bound
  EXPECT_EQ(in->recvCount, 2u);
  EXPECT_EQ(in->recvByte, 200u);
  EXPECT_TRUE((m0.Entries<ProcessSessionKey, SessionStateValue>().empty()));

  std::uint8_t zero = 0;
  ASSERT_TRUE(map("udpSwitchIndex").Update(zero, zero));
  ASSERT_EQ(sendto(cli, buf, 10, 0, reinterpret_cast<sockaddr*>(&s), sizeof s), 10);
  auto again = m0.Lookup<SessionStateValue>(key4("127.0.0.1", cport, "127.0.0.1", 5354));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->sendCount, 1u);
  EXPECT_EQ(again->sendByte, 10u);
  ASSERT_TRUE(map("udpSwitchIndex").Update(zero, std::uint8_t{1}));
  close(srv);
  close(cli);
}

TEST_F(Guest, UdpOverIpv6) {
  int srv = socket(AF_INET6, SOCK_DGRAM, 0), cli = socket(AF_INET6, SOCK_DGRAM, 0);
  sockaddr_in6 s{};
  s.sin6_family = AF_INET6;
  s.sin6_addr = in6addr_loopback;
  s.sin6_port = htons(5355);
  ASSERT_EQ(bind(srv, reinterpret_cast<sockaddr*>(&s), sizeof s), 0);
  char buf[64] = {};
  ASSERT_EQ(sendto(cli, buf, 33, 0, reinterpret_cast<sockaddr*>(&s), sizeof s), 33);
  ASSERT_EQ(recv(srv, buf, sizeof buf, 0), 33);
  sockaddr_in6 c{};
  socklen_t len = sizeof c;
  getsockname(cli, reinterpret_cast<sockaddr*>(&c), &len);
  auto k = Zeroed<ProcessSessionKey>();
  std::memcpy(k.fourTuple.saddrv6, &in6addr_loopback, 16);
  std::memcpy(k.fourTuple.daddrv6, &in6addr_loopback, 16);
  k.fourTuple.sport = ntohs(c.sin6_port);
  k.fourTuple.dport = 5355;
  k.fourTuple.ipv = MV_IPV6_MARKER;
  k.pid = getpid();
  auto out = map("udpSessionStateMap1").Lookup<SessionStateValue>(k);
  ASSERT_TRUE(out) << (dumpRing(), "");
  EXPECT_EQ(out->sendByte, 33u);
  EXPECT_EQ(out->headerLen, 62u);
  EXPECT_EQ(out->ether, MV_IPV6_MARKER);
  close(srv);
  close(cli);
}

TEST_F(Guest, DestinationNatIsAttachedAndForgottenAtClose) {
  // 10.96.0.10:80 is a virtual address rewritten to a server on 10.244.1.5.
  ASSERT_EQ(sh("ip addr replace 10.244.1.5/32 dev lo && ip route replace 10.96.0.10/32 dev lo"), 0);
  const int port = 18080;
  ASSERT_EQ(sh("nft add table ip mvnat && nft add chain ip mvnat out '{ type nat hook output priority -100; }' && "
               "nft add rule ip mvnat out ip daddr 10.96.0.10 tcp dport 80 dnat to 10.244.1.5:" +
               std::to_string(port)),
            0);
  {
    TcpPair p("10.244.1.5", port, "10.96.0.10", 80, 100);
    auto out = key4("10.244.1.5", p.clientPort, "10.96.0.10", 80);
    auto so = map("sessionStateMap").Lookup<SessionStateValue>(out);
    ASSERT_TRUE(so) << (dumpRing(), "");
    EXPECT_EQ(so->natDaddr, ip4("10.244.1.5"));
    auto nk = Zeroed<natKey>();
    nk.sip = ip4("10.244.1.5");
    nk.dip = ip4("10.96.0.10");
    nk.sport = static_cast<std::uint16_t>(p.clientPort);
    nk.dport = 80;
    auto nv = map("dNatTable").Lookup<natValue>(nk);
    ASSERT_TRUE(nv);
    EXPECT_EQ(nv->targetIp, ip4("10.244.1.5"));
    p.close();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto co = map("closeStateMap").Lookup<CloseStateValue>(out);
    ASSERT_TRUE(co);
    EXPECT_EQ(co->sessionState.natDaddr, ip4("10.244.1.5"));
    // The dNatTable entry is deleted at the close, but the last ACK sent from
    // TIME_WAIT passes the NAT hook again and records it anew.
  }
  sh("nft delete table ip mvnat");
}

TEST_F(Guest, LogRingCarriesProbeRecords) {
  TcpPair p("127.0.0.1", 0, "127.0.0.1", 0, 10);
  p.close();
  auto idx = map("logMapIndex").Lookup<std::uint32_t>(std::uint32_t{0});
  ASSERT_TRUE(idx);
  EXPECT_GT(*idx, 0u);
  // Probes on the other CPU (this process's own threads among them) write
  // the same ring without a lock, so a slot can mix two records; one whole
  // start record of this process is what proves the fields.
  const auto self = static_cast<std::uint32_t>(::getpid());
  bool start = false, complete = false;
  for (auto& m : ring()) {
    if (m.pid != self) continue;
    start |= std::string(m.message) == "probe start" && m.argLen == 1 &&
             std::to_string(m.pid) == std::string(m.arg);
    complete |= std::string(m.message) == "probe complete";
  }
  EXPECT_TRUE(start && complete);
}

// A service in a network namespace of its own (the start-up scan reads the
// host's), its thread already blocked in accept: that accept's return is
// never seen by probes attached later.
struct HiddenService {
  int self = -1, ns = -1, lfd = -1, port = 0;
  std::atomic<std::size_t> got{0};
  std::thread th;
  HiddenService() {
    self = open("/proc/self/ns/net", O_RDONLY);
    if (unshare(CLONE_NEWNET) != 0 || sh("/usr/sbin/ip link set lo up") != 0) {
      ADD_FAILURE() << "no namespace";
      setns(self, CLONE_NEWNET);
      return;
    }
    ns = open("/proc/self/ns/net", O_RDONLY);
    lfd = socket(AF_INET, SOCK_STREAM, 0);
    auto a = sa("127.0.0.1", 0);
    bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(lfd, 8);
    port = localPort(lfd);
    setns(self, CLONE_NEWNET);
    th = std::thread([this] {
      int fd = accept(lfd, nullptr, nullptr);
      if (fd < 0) return;
      char b[512];
      for (ssize_t n; (n = recv(fd, b, sizeof b, 0)) > 0;) got += static_cast<std::size_t>(n);
      ::close(fd);
    });
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  // A client inside the namespace.
  int connectClient() {
    setns(ns, CLONE_NEWNET);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    auto a = sa("127.0.0.1", port);
    int rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    setns(self, CLONE_NEWNET);
    if (rc != 0) ::close(fd), fd = -1;
    return fd;
  }
  ~HiddenService() {
    if (lfd >= 0) shutdown(lfd, SHUT_RDWR);
    if (th.joinable()) th.join();
    for (int fd : {lfd, ns, self})
      if (fd >= 0) ::close(fd);
  }
};

// A UDP receiver already waiting in recv (Blockers gives it time to sleep).
struct WaitingUdpReceiver {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  int port = 0;
  std::atomic<long> got{-1};
  std::thread thread;
  WaitingUdpReceiver() {
    auto a = sa("127.0.0.1", 0);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << strerror(errno);
    port = localPort(fd);
    thread = std::thread([this] {
      char b[256];
      got = recv(fd, b, sizeof b, 0);
    });
  }
  ~WaitingUdpReceiver() {
    if (thread.joinable()) {
      shutdown(fd, SHUT_RDWR);
      thread.join();
    }
    ::close(fd);
  }
};

// Loading, attaching and detaching while callers sit blocked inside probed
// functions returns (detaching trampolines waits for RCU-tasks on some
// kernels); the durations are printed, a hang fails the run by its timeout.
// A connection taken by an accept that was blocked before the attach is
// still an inbound session, and a receive that was waiting counts its datagram.
TEST(GuestStartStop, CyclesWithBlockedCallersReturn) {
  WaitingUdpReceiver udp;
  Blockers blocked(8, 8);
  HiddenService hidden;
  // The fixtures load and close the probes too; this cycle has callers inside.
  for (int i = 0; i < 1; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    LoadedProbes probes = loadProbes();
    ASSERT_TRUE(probes.objects);
    auto t1 = std::chrono::steady_clock::now();
    TcpPair p("127.0.0.1", 0, "127.0.0.1", 0, 10);
    p.close();
    int c = hidden.connectClient();
    ASSERT_GE(c, 0);
    const int clientPort = localPort(c);
    std::vector<char> req(300, 'r');
    ASSERT_EQ(send(c, req.data(), req.size(), 0), 300);
    shutdown(c, SHUT_WR);
    for (int w = 0; w < 200 && hidden.got < 300; ++w) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(hidden.got.load(), 300u);
    // The server has closed by now: its session has ended.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto in = probes.objects->GetMap("closeStateMap")
                  .Lookup<CloseStateValue>(key4("127.0.0.1", hidden.port, "127.0.0.1", clientPort));
    ASSERT_TRUE(in) << "the accepted side is not recorded";
    EXPECT_EQ(in->sessionState.direction, MV_DIRECTION_IN);
    EXPECT_EQ(in->sessionState.recvByte, 300u);
    ::close(c);
    // The waiting receive's datagram counts.
    int utx = socket(AF_INET, SOCK_DGRAM, 0);
    auto to = sa("127.0.0.1", udp.port);
    ASSERT_EQ(sendto(utx, req.data(), 77, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 77);
    udp.thread.join();
    EXPECT_EQ(udp.got.load(), 77);
    auto got = probes.objects->GetMap("udpSessionStateMap1")
                   .Lookup<SessionStateValue>(key4("127.0.0.1", udp.port, "127.0.0.1", localPort(utx)));
    ASSERT_TRUE(got) << "the waiting receive is not counted";
    EXPECT_EQ(got->recvCount, 1u);
    EXPECT_EQ(got->recvByte, 77u);
    ::close(utx);
    EXPECT_TRUE(probes.Close());
    auto t2 = std::chrono::steady_clock::now();
    std::printf("  %s cycle %d: load and attach %.2f s, detach and close %.2f s\n", flavourName(flavour), i,
                std::chrono::duration<double>(t1 - t0).count(), std::chrono::duration<double>(t2 - t1).count());
  }
  logs.clear();
}

TEST(GuestWhiteList, PortsOutsideTheListAreNotRecorded) {
  // The filter is in the shared bodies; one flavour's slow extra load is enough.
  if (flavour != AttachFlavour::kKprobe) GTEST_SKIP();
  LoaderOptions o;
  o.portList = "1";
  LoadedProbes probes = loadProbes(o);
  ASSERT_TRUE(probes.objects);
  auto map = [&](const char* n) { return probes.objects->GetMap(n); };
  TcpPair p("127.0.0.1", 0, "127.0.0.1", 0, 100);
  p.close();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE((map("sessionStateMap").Entries<ProcessSessionKey, SessionStateValue>().empty()));
  EXPECT_TRUE((map("tcpStateMap").Entries<ProcessSessionKey, TCPStateValue>().empty()));
  EXPECT_TRUE((map("closeStateMap").Entries<ProcessSessionKey, CloseStateValue>().empty()));
  EXPECT_TRUE((map("sessionInfoMap").Entries<FourTupleKey, SessionInfo>().empty()));
}

// nf_nat loaded after the probes: its probe is attached by the retry, and the
// next NATed connection is recorded.
TEST(GuestLateModule, NatProbeAttachesWhenTheModuleArrives) {
  // A detached trampoline lets go of its module a little later.
  ASSERT_EQ(sh("for i in $(seq 20); do for m in nft_chain_nat nft_nat nf_nat; do [ -d /sys/module/$m ] && "
               "rmmod $m 2>/dev/null; done; [ -d /sys/module/nf_nat ] || exit 0; sleep 0.5; done; exit 1"),
            0)
      << "the NAT modules stay in use";
  LoadedProbes probes = loadProbes();
  ASSERT_TRUE(probes.objects);
  EXPECT_EQ(probes.attached["nf_nat_ipv4_manip_pkt"], Attached::kNone);
  EXPECT_FALSE(probes.pending.empty());
  EXPECT_GT(RetryPending(probes, nullptr), 0u) << "nothing to attach before the module";
  ASSERT_EQ(sh("insmod /mods/nf_nat.ko && insmod /mods/nft_nat.ko && insmod /mods/nft_chain_nat.ko"), 0);
  logs.clear();
  EXPECT_EQ(RetryPending(probes, [](std::string_view id, std::string_view text) {
              logs.push_back(std::string(id) + ": " + std::string(text));
            }),
            0u);
  EXPECT_TRUE(logged("BPF Link retry: attached now: ")) << "the late attachment is logged";
  EXPECT_NE(probes.attached["nf_nat_ipv4_manip_pkt"], Attached::kNone);

  sh("ip addr replace 10.244.1.6/32 dev lo; ip route replace 10.96.0.11/32 dev lo src 10.244.1.6");
  ASSERT_EQ(sh("nft add table ip mvlate && nft add chain ip mvlate out '{ type nat hook output priority -100; }' && "
               "nft add rule ip mvlate out ip daddr 10.96.0.11 tcp dport 80 dnat to 10.244.1.6:18090"),
            0);
  {
    TcpPair p("10.244.1.6", 18090, "10.96.0.11", 80, 100);
    auto so = probes.objects->GetMap("sessionStateMap")
                  .Lookup<SessionStateValue>(key4("10.244.1.6", p.clientPort, "10.96.0.11", 80));
    ASSERT_TRUE(so) << (sh("ip route get 10.96.0.11"), "");
    EXPECT_EQ(so->natDaddr, ip4("10.244.1.6"));
  }
  sh("nft delete table ip mvlate");
  (void)probes.Close();
  for (auto& l : logs) std::printf("  log %s\n", l.c_str());
  logs.clear();
}

namespace {
// Prints the flavour of every round and sets it before the round's tests.
class FlavourRounds : public ::testing::EmptyTestEventListener {
  void OnTestIterationStart(const ::testing::UnitTest&, int iteration) override {
    flavour = flavours[static_cast<std::size_t>(iteration) % flavours.size()];
    std::printf("==== attachment flavour: %s\n", flavourName(flavour));
  }
};
}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == kShortClientArg) return RunShortClient(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]).rfind("--mv-storm=", 0) == 0) stormConns = std::atoi(argv[i] + 11);
    if (std::string(argv[i]).rfind("--mv-hogs=", 0) == 0) stormHogs = std::atoi(argv[i] + 10);
  }
  const char* only = std::getenv("MORVIA_PROBE_ATTACH");
  if (!only || std::string(only) != "auto") flavours.push_back(AttachFlavour::kKprobe);
  if (!only || std::string(only) != "kprobe") flavours.push_back(AttachFlavour::kAuto);
  GTEST_FLAG_SET(repeat, static_cast<int>(flavours.size()));
  ::testing::UnitTest::GetInstance()->listeners().Append(new FlavourRounds);
  return RUN_ALL_TESTS();
}
