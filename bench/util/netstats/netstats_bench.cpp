// One local address snapshot with 1,000 sockets of this process on the host
// (500 TCP listeners, 500 UDP sockets), next to the socket listing with
// owner lookup that the snapshot does without; and the snapshot from netlink
// and from the text tables in a network namespace of its own with
// established pairs and a TIME_WAIT flood.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "lib/util/fd/unique_fd.h"
#include "util/netstats/netstats.h"
#include "util/procinfo/connections.h"

using namespace morvia;

namespace {

std::vector<fd::UniqueFd> openSockets(int n) {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < static_cast<rlim_t>(n) + 64) {
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, static_cast<rlim_t>(n) + 64);
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  std::vector<fd::UniqueFd> out;
  for (int i = 0; i < n; ++i) {
    bool tcp = i % 2 == 0;
    fd::UniqueFd s(socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!s || bind(s.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) continue;
    if (tcp) listen(s.Get(), 1);
    out.push_back(std::move(s));
  }
  return out;
}

void BM_NewNetstatsInfo(benchmark::State& state) {
  auto socks = openSockets(1000);
  procinfo::ProcFs fs("/proc");
  for (auto _ : state) {
    auto info = netstats::NewNetstatsInfo(fs);
    if (!info.ok()) {
      state.SkipWithError(info.error().message.c_str());
      return;
    }
    benchmark::DoNotOptimize(info);
  }
  state.counters["sockets"] = static_cast<double>(socks.size());
}
BENCHMARK(BM_NewNetstatsInfo)->Unit(benchmark::kMicrosecond);

void BM_ConnectionsWithOwners(benchmark::State& state) {
  auto socks = openSockets(1000);
  procinfo::ProcFs fs("/proc");
  for (auto _ : state) {
    auto tcp = procinfo::Connections(fs, "tcp", true);
    auto udp = procinfo::Connections(fs, "udp", true);
    benchmark::DoNotOptimize(tcp);
    benchmark::DoNotOptimize(udp);
  }
}
BENCHMARK(BM_ConnectionsWithOwners)->Unit(benchmark::kMicrosecond);

// A private network namespace with loopback up, so the flood stays ours.
bool privateNetns() {
  static const bool ok = [] {
    if (unshare(CLONE_NEWNET) != 0) return false;
    fd::UniqueFd s(socket(AF_INET, SOCK_DGRAM, 0));
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    if (ioctl(s.Get(), SIOCGIFFLAGS, &ifr) != 0) return false;
    ifr.ifr_flags |= IFF_UP;
    return ioctl(s.Get(), SIOCSIFFLAGS, &ifr) == 0;
  }();
  return ok;
}

// `pairs` established connections and `closed` connections left in
// TIME_WAIT, all on loopback.
struct Flood {
  std::vector<fd::UniqueFd> held;
  Flood(int pairs, int closed) {
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, static_cast<rlim_t>(pairs) * 2 + 256);
    setrlimit(RLIMIT_NOFILE, &lim);
    fd::UniqueFd lst(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(lst.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(lst.Get(), 1024);
    getsockname(lst.Get(), reinterpret_cast<sockaddr*>(&a), &len);
    for (int i = 0; i < pairs + closed; ++i) {
      fd::UniqueFd c(socket(AF_INET, SOCK_STREAM, 0));
      if (connect(c.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) break;
      fd::UniqueFd s(accept(lst.Get(), nullptr, nullptr));
      if (i < pairs) {
        held.push_back(std::move(c));
        held.push_back(std::move(s));
      }
      // else both close here, the client first: it keeps TIME_WAIT.
    }
    held.push_back(std::move(lst));
  }
};

void BM_SnapshotUnderFlood(benchmark::State& state) {
  if (!privateNetns()) {
    state.SkipWithError("needs root for a network namespace");
    return;
  }
  const auto source = state.range(0) == 0 ? netstats::SocketSource::kNetlink : netstats::SocketSource::kProcTables;
  static Flood flood(2000, 20000);
  procinfo::ProcFs fs("/proc");
  for (auto _ : state) {
    auto info = netstats::NewNetstatsInfo(fs, nullptr, source);
    if (!info.ok()) {
      state.SkipWithError(info.error().message.c_str());
      return;
    }
    benchmark::DoNotOptimize(info);
  }
  state.SetLabel(state.range(0) == 0 ? "netlink" : "text tables");
  state.counters["established"] = 4000;
  state.counters["time_wait"] = 20000;
}
BENCHMARK(BM_SnapshotUnderFlood)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
