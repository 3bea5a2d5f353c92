// Path tracing figures, measured in network namespaces (run as root):
//   BM_Trace3Hops            one trace through two routers to a listening
//                            server with the default settings, pool, capture
//                            and forwarder included;
//   BM_CaptureForwarder/pps  SYN-ACKs offered at a paced rate to the capture
//                            and forwarder of a running trace: what arrives at
//                            the trace, and whether "AF_PACKET Channel
//                            overflow" was logged.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/logger/logger.h"
#include "lib/util/fd/unique_fd.h"
#include "traceroute/trace_pool.h"

using namespace morvia;
using namespace std::chrono_literals;

namespace {

// Builds short-lived network namespaces joined by veth pairs, using the ip command, and runs a
// TracePool inside them. Enter moves just the calling thread, and a socket stays in the namespace
// where it was opened, so the benchmarks enter a namespace briefly to open a socket and then
// settle in the tracing side before creating the pool. Namespaces remembers the first failed step,
// and the benchmarks then skip with an error. Hooks carry the results back: one signals that a
// trace has ended, the other stands in for the trace and counts what the forwarder delivers.
int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// The process id keeps two runs at the same time apart: process 4321 names its "r1" mvb4321_r1.
std::string nsName(const std::string& tag) { return "mvb" + std::to_string(getpid()) + "_" + tag; }

bool inNs(const std::string& tag, const std::string& cmd) {
  return sh("ip netns exec " + nsName(tag) + " " + cmd) == 0;
}

// Moves the calling thread into a namespace until destroyed.
struct Enter {
  // Opened before the constructor body switches, so the destructor has a way back. The path is
  // that of the thread, as setns moves a single thread and not the process.
  fd::UniqueFd home{open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)};
  bool ok = false;
  explicit Enter(const std::string& tag) {
    fd::UniqueFd t(open(("/var/run/netns/" + nsName(tag)).c_str(), O_RDONLY | O_CLOEXEC));
    // If either open failed, setns is not called and the thread stays where it was.
    ok = home && t && setns(t.Get(), CLONE_NEWNET) == 0;
  }
  ~Enter() {
    if (home) setns(home.Get(), CLONE_NEWNET);
  }
};

struct Namespaces {
  std::vector<std::string> tags;
  // Once false it stays false: each step is joined to it with &&, so the commands after a failure
  // are not run and one check at the end of the setup is enough.
  bool ok = true;
  explicit Namespaces(std::vector<std::string> t) : tags(std::move(t)) {
    for (const auto& n : tags)
      ok = ok && sh("ip netns add " + nsName(n)) == 0 && inNs(n, "ip link set lo up");
  }
  ~Namespaces() {
    // Goes through every tag, even those whose creation failed or was skipped; sh() hides the
    // error and the result is ignored.
    for (const auto& n : tags) sh("ip netns del " + nsName(n));
  }
  bool link(const std::string& a, const std::string& an, const std::string& b, const std::string& bn) {
    // Both ends are created directly inside their namespaces, so short names such as c0 do not
    // clash with interfaces of the host.
    return ok = ok && sh("ip link add name " + an + " netns " + nsName(a) + " type veth peer name " + bn +
                         " netns " + nsName(b)) == 0;
  }
  bool run(const std::string& ns, const std::string& cmd) { return ok = ok && inNs(ns, cmd); }
};

// Counts the capture's overflow lines.
class CountingLogger : public logger::Logger {
 public:
  std::atomic<int> overflows{0};
  void SetLevel(int) override {}

 protected:
  bool Accept(logger::EntryKind, std::string_view) override { return true; }
  void Write(logger::EntryKind, std::string_view, std::string_view text) override {
    // Compares the whole text, so the count stays at 0 if the capture words this line differently.
    if (text == "AF_PACKET Channel overflow") ++overflows;
  }
};

void BM_Trace3Hops(benchmark::State& state) {
  Namespaces n({"cli", "r1", "r2", "srv"});
  // The chain is cli - r1 - r2 - srv. A probe with TTL 1 expires at r1, one with TTL 2 at r2, and
  // one with TTL 3 reaches the server.
  n.link("cli", "c0", "r1", "r1a");
  n.link("r1", "r1b", "r2", "r2a");
  n.link("r2", "r2b", "srv", "s0");
  for (auto [ns, dev, a] : {std::tuple{"cli", "c0", "10.1.1.2/24"}, std::tuple{"r1", "r1a", "10.1.1.1/24"},
                            std::tuple{"r1", "r1b", "10.1.2.1/24"}, std::tuple{"r2", "r2a", "10.1.2.2/24"},
                            std::tuple{"r2", "r2b", "10.1.3.1/24"}, std::tuple{"srv", "s0", "10.1.3.2/24"}}) {
    n.run(ns, std::string("ip addr add ") + a + " dev " + dev);
    n.run(ns, std::string("ip link set ") + dev + " up");
  }
  // The end hosts send everything to their nearest router. Each router is directly on two of the
  // three subnets and needs a route for the third alone.
  n.run("cli", "ip route add default via 10.1.1.1");
  n.run("srv", "ip route add default via 10.1.3.1");
  n.run("r1", "ip route add 10.1.3.0/24 via 10.1.2.2");
  n.run("r2", "ip route add 10.1.1.0/24 via 10.1.2.1");
  // Forwarding makes r1 and r2 act as routers. The kernel limits the rate of its time exceeded
  // messages by default, which could cost repeated traces some of their hops, so the limit is
  // turned off.
  for (const char* r : {"r1", "r2"}) n.run(r, "sysctl -qw net.ipv4.ip_forward=1 net.ipv4.icmp_ratelimit=0");
  if (!n.ok) {
    state.SkipWithError("cannot build namespaces (root needed)");
    return;
  }
  fd::UniqueFd listener;
  {
    // The socket outlives this block and keeps listening in srv after the thread has gone back.
    // The kernel answers SYNs for a listening socket by itself, so there is no accept loop.
    Enter srv("srv");
    listener.Reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(8080);
    if (bind(listener.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(listener.Get(), 128) != 0) {
      state.SkipWithError("listen failed");
      return;
    }
  }
  // Held to the end of the benchmark. New threads inherit the namespace of the thread that starts
  // them, so this has to come before the pool is created.
  Enter cli("cli");
  std::mutex mu;
  std::condition_variable cv;
  int done = 0;
  size_t hops = 0;
  traceroute::TraceHooks hooks;
  hooks.send = [&](const traceroute::TraceData&, const methods::TraceMap* m, int32_t, int32_t) {
    std::lock_guard g(mu);
    hops = m->size();
    ++done;
    cv.notify_all();
    return result::Status{};
  };
  traceroute::TraceOpt opt;
  opt.onoff = 1;
  // Created after the mutex, the condition variable and the counters that the hook refers to, so
  // those are destroyed later than this handle.
  auto pool = traceroute::TracePool::NewTracePool(opt, nullptr, hooks);
  traceroute::TraceData d;
  d.LocalIP = "10.1.1.2";
  d.ForeignIP = "10.1.3.2";
  d.ForeignPort = 8080;
  for (auto _ : state) {
    // Taken before the request, so a trace that ends before the wait begins is not missed: with
    // before = 5 the hook raises done to 6, and the wait returns at once.
    int before = done;
    pool->PutTraceRequest(d, d);
    pool->Iterator();
    std::unique_lock g(mu);
    cv.wait(g, [&] { return done > before; });
  }
  state.counters["hops"] = static_cast<double>(hops);
}
BENCHMARK(BM_Trace3Hops)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

void BM_CaptureForwarder(benchmark::State& state) {
  const double pps = static_cast<double>(state.range(0));
  Namespaces n({"cap", "peer"});
  n.link("cap", "v0", "peer", "v1");
  n.run("cap", "ip addr add 10.2.0.1/24 dev v0");
  n.run("cap", "ip link set v0 up");
  n.run("peer", "ip addr add 10.2.0.2/24 dev v1");
  n.run("peer", "ip link set v1 up");
  if (!n.ok) {
    state.SkipWithError("cannot build namespaces (root needed)");
    return;
  }
  // A SYN-ACK from the traced destination 10.2.0.2 to 10.2.0.1.
  std::vector<uint8_t> frame = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 2,    0,    0,    0,    0, 2, 0x08, 0x00,
                                0x45, 0,    0,    40,   0,    1,    0x40, 0,    64,   6,    0, 0, 10,   2,
                                0,    2,    10,   2,    0,    1,    0x1f, 0x90, 0x9c, 0x40, 0, 0, 0,    1,
                                0,    0,    0,    9,    0x50, 0x12, 0x39, 0x08, 0,    0,    0, 0};
  fd::UniqueFd tx;
  {
    Enter peer("peer");
    // Sends from peer even though the thread later moves to cap. Protocol 0 means that this socket
    // receives no packets.
    tx.Reset(socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0));
  }
  sockaddr_ll sll{};
  // A raw packet socket sends the frame as it stands, Ethernet header included, so the address
  // mainly has to name the interface.
  sll.sll_family = AF_PACKET;
  sll.sll_halen = 6;
  {
    Enter peer("peer");
    // Interface numbers belong to a namespace, so v1 is looked up inside peer.
    sll.sll_ifindex = static_cast<int>(if_nametoindex("v1"));
  }
  Enter cap("cap");
  auto log = std::make_shared<CountingLogger>();
  std::atomic<uint64_t> delivered{0};
  std::atomic<bool> stop{false};
  traceroute::TraceHooks hooks;
  // The trace: takes everything the forwarder hands over until told to stop.
  hooks.trace = [&](const methods::TracerouteConfig&, const std::string&, const std::string&,
                    std::shared_ptr<pcapture::PcapChannel> ch, std::stop_token) -> result::Result<methods::TraceMap> {
    while (!stop) {
      // Waits at most 10 ms, so the stop flag is seen even when no packet arrives.
      if (ch->GetFor(10ms)) ++delivered;
    }
    return methods::TraceMap{};
  };
  hooks.send = [](const traceroute::TraceData&, const methods::TraceMap*, int32_t, int32_t) {
    return result::Status{};
  };
  traceroute::TraceOpt opt;
  opt.onoff = 1;
  auto pool = traceroute::TracePool::NewTracePool(opt, log, hooks);
  traceroute::TraceData d;
  d.LocalIP = "10.2.0.1";
  d.ForeignIP = "10.2.0.2";
  pool->PutTraceRequest(d, d);
  pool->Iterator();
  std::this_thread::sleep_for(100ms);  // the trace is running

  uint64_t sent = 0;
  const auto interval = std::chrono::duration<double>(1.0 / pps);
  for (auto _ : state) {
    sent = 0;
    delivered = 0;
    log->overflows = 0;
    auto start = std::chrono::steady_clock::now();
    // One second of sending, so the plain counts can be reported as rates per second.
    auto end = start + 1s;
    auto next = start;
    while (std::chrono::steady_clock::now() < end) {
      // Counted on from the previous slot and not from the current time, so a late send is made up
      // by the following ones. At 50000 per second the slots are 20 us apart. If sending takes
      // longer than a slot, frames go out back to back and sent_pps shows the rate reached.
      next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval);
      if (sendto(tx.Get(), frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&sll), sizeof sll) > 0)
        ++sent;
      // Spins, because a sleep is too coarse for gaps of a few microseconds.
      while (std::chrono::steady_clock::now() < next) {
      }
    }
    std::this_thread::sleep_for(200ms);  // let the queues drain
  }
  // Ends the trace hook's loop, which would otherwise still be running when the pool is torn down.
  stop = true;
  state.counters["sent_pps"] = static_cast<double>(sent);
  state.counters["delivered_pps"] = static_cast<double>(delivered.load());
  state.counters["overflow_lines"] = log->overflows.load();
}
// A single iteration per rate, since the counts are reset at the start of each one.
BENCHMARK(BM_CaptureForwarder)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(50000)
    ->Arg(100000)
    ->Arg(200000)
    ->Arg(1000000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
