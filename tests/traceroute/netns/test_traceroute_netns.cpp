#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "lib/lang/pack/tag_count_pack.h"
#include "lib/lang/value/list_value.h"
#include "lib/net/secure/net.h"
#include "lib/net/secure/security_master.h"
#include "lib/net/secure/session_config.h"
#include "tools/collector/access_key_maker.h"
#include "tools/collector/collector_server.h"
#include "traceroute/netns/topology.h"
#include "traceroute/test_support.h"
#include "traceroute/trace_pool.h"
#include "traceroute/traceroute/methods/tcp/traceroute.h"
#include "util/pcapture/frames.h"

namespace morvia::traceroute {
namespace {

using namespace std::chrono_literals;
using methods::TraceMap;
using nettest::Topology;
using tracetest::Eventually;

// The test thread stays in the client namespace from SetUp to TearDown. Threads and sockets it
// creates start out in that namespace, which is how the pool's workers come to probe from the
// client.
class TracerouteNs : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!nettest::Available()) GTEST_SKIP() << "network namespaces unavailable";
    ASSERT_TRUE(topo_.Build());
    in_ = std::make_unique<nettest::Enter>(*topo_.cli);
    ASSERT_TRUE(in_->Ok());
  }
  // gtest calls this after a skipped or failed SetUp too, when both pointers may still be null.
  // The pool must go first: its send hook uses mu_ and results_, which are declared after pool_
  // and would otherwise be destroyed before it.
  void TearDown() override {
    pool_.reset();
    in_.reset();
  }

  // A pool in the client namespace with the real tracer and capture; the
  // results are kept instead of sent.
  void startPool(TraceOpt opt) {
    // Overrides whatever the caller set, because a pool that is off drops its offers and trace()
    // would wait in vain.
    opt.onoff = 1;
    TraceHooks h;
    // Runs on a pool thread, hence the lock. The map is copied because the test reads it after the
    // hook has returned. The trace and capture hooks keep their defaults.
    h.send = [this](const TraceData& d, const TraceMap* m, int32_t, int32_t) {
      std::lock_guard g(mu_);
      results_.emplace_back(d, *m);
      return result::Status{};
    };
    pool_ = TracePool::NewTracePool(opt, nullptr, h);
  }

  // Traces one peer and returns its hops. A failed trace never reaches the send hook, so it shows
  // up here as a timeout: a test failure plus an empty map.
  TraceMap trace(const std::string& dest, uint16_t port = nettest::kServerPort, uint32_t latencyUs = 0) {
    TraceData d;
    // A colon occurs only in IPv6 text, so it selects the client address of the same family as the
    // destination.
    d.LocalIP = dest.find(':') == std::string::npos ? Topology::Client(false) : Topology::Client(true);
    d.ForeignIP = dest;
    d.ForeignPort = port;
    d.Latency = latencyUs;
    // The count is taken before the offer. Taken later, it could already include this trace's
    // result, and the wait below would never see it grow.
    size_t before;
    {
      std::lock_guard g(mu_);
      before = results_.size();
    }
    pool_->PutTraceRequest(d, d);
    // The offer only enters the rankings; Iterator moves the ranked peers to the workers.
    pool_->Iterator();
    bool done = Eventually(
        [&] {
          std::lock_guard g(mu_);
          return results_.size() > before;
        },
        60s);
    EXPECT_TRUE(done) << "no result for " << dest;
    std::lock_guard g(mu_);
    return done ? results_.back().second : TraceMap{};
  }

  // The addresses of the records of each TTL, "*" for lost ones.
  static std::vector<std::vector<std::string>> addresses(const TraceMap& m) {
    // Also checks the shape of the map: TTLs run 1, 2, 3 without a gap, each record carries the
    // TTL it is filed under, and an RTT is present exactly when the hop answered.
    std::vector<std::vector<std::string>> out;
    for (const auto& [ttl, hops] : m) {
      EXPECT_EQ(ttl, out.size() + 1);
      std::vector<std::string> row;
      for (const auto& h : hops) {
        row.push_back(h.Success ? h.Address : "*");
        EXPECT_EQ(h.RTT.has_value(), h.Success);
        EXPECT_EQ(h.TTL, ttl);
      }
      out.push_back(row);
    }
    return out;
  }

  // A row as expected from the default of three measurements per TTL, all answered by the same
  // address.
  static std::vector<std::string> three(const std::string& a) { return {a, a, a}; }

  Topology topo_;
  std::unique_ptr<nettest::Enter> in_;
  std::unique_ptr<TracePool> pool_;
  std::mutex mu_;
  std::vector<std::pair<TraceData, TraceMap>> results_;
};

TEST_F(TracerouteNs, ListsBothRoutersAndStopsAtTheServer) {
  // One pool serves both rounds, so the IPv6 trace also shows that a pool can be used again after
  // an IPv4 one.
  startPool(TraceOpt{});
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    TraceMap m = trace(Topology::Server(v6));
    EXPECT_EQ(addresses(m),
              (std::vector<std::vector<std::string>>{three(Topology::R1(v6)), three(Topology::R2(v6)),
                                                     three(Topology::Server(v6))}));
    for (const auto& [ttl, hops] : m)
      for (const auto& h : hops) EXPECT_GT(h.RTT.value_or(0ns), 0ns);
  }
}

TEST_F(TracerouteNs, SilentRouterGivesLostRecordsAndTheTraceGoesOn) {
  topo_.Silence(*topo_.r1);
  TraceOpt o;
  // A fixed timeout in milliseconds replaces the one derived from latency and jitter, which keeps
  // the wait for the three lost probes short.
  o.timeout = 200;
  startPool(o);
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    TraceMap m = trace(Topology::Server(v6));
    EXPECT_EQ(addresses(m), (std::vector<std::vector<std::string>>{three("*"), three(Topology::R2(v6)),
                                                                   three(Topology::Server(v6))}));
  }
}

TEST_F(TracerouteNs, ClosedPortAnswersWithResetAndTimesOutToMaxHop) {
  TraceOpt o;
  o.timeout = 150;
  o.maxHop = 4;
  // The configured port takes precedence over the session's port 8080, so the probes go to port 9,
  // where nothing listens.
  o.defaultPort = nettest::kClosedPort;
  startPool(o);
  TraceMap m = trace(Topology::Server(false));
  // Probes with TTL 3 and 4 both get as far as the server, yet a reset is not counted as an
  // answer. Those rows stay lost, and the trace ends at maxHop instead of at the destination.
  EXPECT_EQ(addresses(m),
            (std::vector<std::vector<std::string>>{three(Topology::R1(false)), three(Topology::R2(false)),
                                                   three("*"), three("*")}));
}

// Switching tracing off stops the real tracer in the middle of a trace: with
// both routers silent and 5-s probe timeouts this one would run for 30 s.
TEST_F(TracerouteNs, SwitchingOffStopsARealTraceInProgress) {
  topo_.Silence(*topo_.r1);
  topo_.Silence(*topo_.r2);
  // Counts the router's replies before they are dropped: the trace has begun.
  topo_.r1->Must("nft add table inet seen");
  topo_.r1->Must("nft 'add chain inet seen out { type filter hook output priority -10 ; }'");
  topo_.r1->Must("nft add rule inet seen out icmp type time-exceeded counter");
  TraceOpt o;
  o.timeout = 5000;
  o.maxHop = 2;
  startPool(o);
  TraceData d;
  d.LocalIP = Topology::Client(false);
  d.ForeignIP = Topology::Server(false);
  d.ForeignPort = nettest::kServerPort;
  pool_->PutTraceRequest(d, d);
  pool_->Iterator();
  ASSERT_TRUE(Eventually(
      [&] {
        std::string out;
        topo_.r1->Exec("nft list chain inet seen out", &out);
        return out.find("packets 0 ") == std::string::npos && out.find("packets ") != std::string::npos;
      },
      20s))
      << "the trace never reached the first router";
  const auto t0 = std::chrono::steady_clock::now();
  pool_->Reload(TraceOpt{}, nullptr);  // returns once the trace has stopped
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_FALSE(pool_->IsOn());
  EXPECT_LT(took, 15s) << "the trace ran on after tracing was switched off";
  std::lock_guard g(mu_);
  EXPECT_TRUE(results_.empty()) << "a stopped trace was reported";
}

TEST_F(TracerouteNs, NoRouteFailsWithTheKernelsError) {
  topo_.cli->Must("ip route del default");
  // Drives the tracer directly, since the pool's send hook is not called for a failed trace and
  // could not show the error text.
  tcp::Traceroute t({30, 3, 1, nettest::kServerPort, 250ms}, Topology::Server(false), "", nullptr);
  auto r = t.Start();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("unreachable"), std::string::npos) << r.error().message;
}

// Debian's traceroute in TCP SYN mode sees the same hops.
TEST_F(TracerouteNs, AgreesWithTracerouteT) {
  if (nettest::Sh("command -v traceroute >/dev/null") != 0) GTEST_SKIP() << "traceroute not installed";
  startPool(TraceOpt{});
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    std::string out;
    ASSERT_EQ(
        topo_.cli->Exec(std::string("traceroute ") + (v6 ? "-6 " : "-4 ") + "-T -n -q 1 -w 2 -m 10 -p " +
                            std::to_string(nettest::kServerPort) + " " + Topology::Server(v6),
                        &out),
        0)
        << out;
    std::vector<std::string> theirs;
    std::istringstream lines(out);
    std::string line;
    // " 3  10.1.3.2  0.679 ms": the hop number, then the address.
    while (std::getline(lines, line)) {
      std::istringstream words(line);
      int ttl = 0;
      std::string address;
      // The heading line begins with a word, so reading a number from it fails and the line is
      // skipped.
      if (words >> ttl >> address && ttl > 0) theirs.push_back(address);
    }
    std::vector<std::string> ours;
    // The command sends one probe per TTL (-q 1), so just the first of our three records is
    // compared.
    for (const auto& row : addresses(trace(Topology::Server(v6)))) ours.push_back(row[0]);
    EXPECT_EQ(ours, theirs) << out;
  }
}

// Sees the client's TTL-1 probes at router 1 and answers each with forged
// time-exceeded errors from router 1: first quoting a probe of an earlier
// trace, then quoting the probe itself.
class Responder {
 public:
  // Sockets belong to the namespace in which they are created, so they go on working in router 1
  // after `in` is left at the end of the constructor. The interface lookup for r1a also needs that
  // namespace.
  Responder(const nettest::NetNs& r1, bool answerLive) : answerLive_(answerLive) {
    nettest::Enter in(r1);
    // SOCK_DGRAM on a packet socket strips the link header, so byte 0 of what run() reads is the
    // start of the IP header.
    sniff_.Reset(socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP)));
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(ETH_P_IP);
    sll.sll_ifindex = static_cast<int>(if_nametoindex("r1a"));
    bind(sniff_.Get(), reinterpret_cast<sockaddr*>(&sll), sizeof sll);
    // Wakes recv every 100 ms, so that the loop notices a stop request even when no packet
    // arrives.
    timeval tv{0, 100000};
    setsockopt(sniff_.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    icmp_.Reset(socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
    task_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  bool Ok() const { return sniff_ && icmp_; }
  // Empty until a matching probe has been seen; later probes do not replace the first.
  testframes::Bytes FirstProbe() {
    std::lock_guard g(mu_);
    return first_;
  }
  void SetOld(testframes::Bytes old) {
    std::lock_guard g(mu_);
    old_ = std::move(old);
  }
  int Answered() const { return answered_; }

 private:
  // A receive timeout returns -1, which fails the length test and leads back to the stop check.
  // The 40 bytes are 20 of IPv4 header and 20 of TCP. 0x45 means a header without options, which
  // puts the TCP flags at byte 20 + 13 = 33.
  void run(std::stop_token stop) {
    uint8_t buf[2048];
    while (!stop.stop_requested()) {
      ssize_t n = recv(sniff_.Get(), buf, sizeof buf, 0);
      // IPv4, TTL 1, TCP with only SYN set.
      if (n < 40 || buf[0] != 0x45 || buf[8] != 1 || buf[9] != 6 || buf[20 + 13] != 0x02) continue;
      // The 20-byte IP header plus the first 8 bytes of TCP, which hold the ports and the sequence
      // number.
      testframes::Bytes probe(buf, buf + 28);  // what a router quotes
      testframes::Bytes old;
      {
        std::lock_guard g(mu_);
        if (first_.empty()) first_ = probe;
        old = old_;
      }
      // The stale answer goes out first, so a tracer that wrongly accepted it would do so before
      // the genuine one arrives.
      if (!old.empty()) send(old);
      if (answerLive_) send(probe);
    }
  }
  void send(const testframes::Bytes& quoted) {
    auto msg = testframes::icmpError(11, quoted);
    msg[1] = 1;  // code 1 passes the router's silencing rule
    // The checksum covers its own field, which must be zero during the sum. It depends on the code
    // as well, so it is computed after msg[1] is changed, then stored high byte first.
    msg[2] = msg[3] = 0;
    uint16_t c = testframes::checksum(msg);
    msg[2] = static_cast<uint8_t>(c >> 8);
    msg[3] = static_cast<uint8_t>(c);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    inet_pton(AF_INET, Topology::Client(false).c_str(), &to.sin_addr);
    if (sendto(icmp_.Get(), msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) > 0)
      ++answered_;
  }

  bool answerLive_;
  fd::UniqueFd sniff_, icmp_;
  std::mutex mu_;
  testframes::Bytes first_, old_;
  std::atomic<int> answered_{0};
  // Declared last and therefore destroyed first: the jthread requests a stop and joins before the
  // sockets, mutex and buffers used by run() go away.
  std::jthread task_;
};

TEST_F(TracerouteNs, AnswersQuotingAnEarlierTracesProbesAreIgnored) {
  TraceOpt o;
  o.timeout = 200;
  startPool(o);
  testframes::Bytes old;
  {
    // With no old probe set and live answers off, this one only listens and records a probe of the
    // first trace.
    Responder sniffer(*topo_.r1, false);
    ASSERT_TRUE(sniffer.Ok());
    trace(Topology::Server(false));
    ASSERT_TRUE(Eventually([&] { return !sniffer.FirstProbe().empty(); }));
    old = sniffer.FirstProbe();
  }
  topo_.Silence(*topo_.r1);
  {
    // Router 1 is silent: only stale answers reach the client.
    Responder stale(*topo_.r1, false);
    stale.SetOld(old);
    TraceMap m = trace(Topology::Server(false));
    // Each of the three TTL-1 probes must have drawn a stale answer; otherwise the lost row below
    // would prove nothing.
    EXPECT_GE(stale.Answered(), 3);
    EXPECT_EQ(addresses(m), (std::vector<std::vector<std::string>>{three("*"), three(Topology::R2(false)),
                                                                   three(Topology::Server(false))}));
  }
  {
    // Stale and live answers: only the live ones count, once each.
    Responder both(*topo_.r1, true);
    both.SetOld(old);
    TraceMap m = trace(Topology::Server(false));
    EXPECT_EQ(addresses(m),
              (std::vector<std::vector<std::string>>{three(Topology::R1(false)), three(Topology::R2(false)),
                                                     three(Topology::Server(false))}));
  }
}

// With tracing on, the slowest and the most jittery peers are traced and
// their packs reach a collector over the agent's secure session.
class Collector : public collector::PackSink {
 public:
  // Called while the test thread may be reading, hence the mutex. Packs of other types or
  // categories are passed over, so they do not disturb the count of six.
  void OnPack(const collector::AgentInfo&, uint8_t, const collector::DecodedPack& p) override {
    auto* t = dynamic_cast<pack::TagCountPack*>(p.pack.get());
    if (t == nullptr || t->Category != "npm_trace_route") return;
    std::lock_guard g(mu);
    packs.push_back(std::static_pointer_cast<pack::TagCountPack>(p.pack));
  }
  std::mutex mu;
  std::vector<std::shared_ptr<pack::TagCountPack>> packs;
};

TEST_F(TracerouteNs, PacksOfTheTopPeersReachTheCollector) {
  Collector sink;
  constexpr int64_t kPcode = 5151;
  io::Bytes secret = collector::RandomBytes(16);
  collector::CollectorOptions copt;
  // Port 0 lets the kernel choose a free port, which server.Port() reports after Listen. Collector
  // and session share the client namespace, so loopback connects them.
  copt.listen = "127.0.0.1:0";
  copt.project = crypto::AccessKey{kPcode, secret};
  collector::CollectorServer server(copt, sink, [](const std::string&) {});
  ASSERT_TRUE(server.Listen().ok());
  std::thread serve([&] { server.Serve(); });
  secure::ResetNet();
  ASSERT_TRUE(secure::StartNet({secure::WithAccessKey(collector::MakeAccessKey(kPcode, secret)),
                                secure::WithServers({"127.0.0.1:" + std::to_string(server.Port())}),
                                secure::WithObjectName("trace-ns")})
                  .ok());
  // Sending needs an established session, so nothing is offered until the agent has been given its
  // object id.
  ASSERT_TRUE(Eventually([] { return secure::GetSecurityMaster().OID() != 0; }));

  TraceOpt o;
  o.onoff = 1;
  // One place per ranking: the slowest peer and the most jittery one are traced, two in all.
  o.topN = 1;
  // Without hooks the pool uses its real sender, unlike the pools made by startPool.
  pool_ = TracePool::NewTracePool(o, nullptr);
  auto offer = [&](const std::string& ip, uint16_t port, uint32_t lat, uint32_t jit) {
    TraceData d;
    d.LocalIP = ip.find(':') == std::string::npos ? Topology::Client(false) : Topology::Client(true);
    d.ForeignIP = ip;
    d.ForeignPort = port;
    d.Latency = lat;
    d.Jitter = jit;
    pool_->PutTraceRequest(d, d);
  };
  offer(Topology::Server(false), nettest::kServerPort, 900000, 10);  // slowest
  offer(Topology::Server(true), nettest::kServerPort, 5000, 90000);  // most jitter
  offer(Topology::R2(false), 22, 1000, 5);                           // neither
  pool_->Iterator();
  ASSERT_TRUE(Eventually(
      [&] {
        std::lock_guard g(sink.mu);
        // Two traced peers times three measurement indexes give six packs.
        return sink.packs.size() >= 6;
      },
      30s));
  // Leaves time for surplus packs. Had the third peer been traced as well, the exact count below
  // would catch it.
  std::this_thread::sleep_for(200ms);
  {
    std::lock_guard g(sink.mu);
    EXPECT_EQ(sink.packs.size(), 6u);
    std::map<std::string, std::set<std::string>> indexes;
    for (const auto& p : sink.packs) {
      indexes[p->GetTag("foreign_ip")].insert(p->GetTag("index"));
      auto* route = dynamic_cast<value::ListValue*>(p->Get("route_ip").get());
      ASSERT_NE(route, nullptr);
      EXPECT_EQ(route->GetString(route->Size() - 1), p->GetTag("foreign_ip"));
      EXPECT_EQ(route->Size(), 3u);
      EXPECT_EQ(p->GetTag("foreign_port"), "8080");
    }
    std::set<std::string> all = {"0", "1", "2"};
    EXPECT_EQ(indexes, (std::map<std::string, std::set<std::string>>{{Topology::Server(false), all},
                                                                     {Topology::Server(true), all}}));
  }
  // Taken down from the sending end: first the pool that uses the session, then the session, then
  // the server. Stop lets Serve return so that the thread can be joined.
  pool_.reset();
  secure::ResetNet();
  server.Stop();
  serve.join();
}

}  // namespace
}  // namespace morvia::traceroute
