// One local address snapshot with 1,000 sockets of this process on the host
// (500 TCP listeners, 500 UDP sockets), next to the socket listing with
// owner lookup that the snapshot does without.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <benchmark/benchmark.h>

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

}  // namespace

BENCHMARK_MAIN();
