// One full harvest and one minute report at the maps' capacity: 10,240 open
// TCP sessions (with their TCP figures), 10,240 close records and 10,240 UDP
// entries, written from user space into the real kernel maps of the loaded
// object (kprobes need not attach for that), with the real process scanner
// and the real collector session on loopback. Every session has its own peer
// address, so nothing merges away: 30,720 tagged rows per harvest.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "bpf/collector.h"
#include "bpf/map_reader.h"
#include "common/support/local_collector.h"
#include "lib/logger/empty_logger.h"
#include "lib/net/secure/net.h"

namespace morvia::bpf {
namespace {

constexpr uint32_t kSessions = 10240;

ProcessSessionKey key(uint32_t pid, uint32_t i, uint16_t dport) {
  auto k = Zeroed<ProcessSessionKey>();
  k.fourTuple.sport = static_cast<uint16_t>(32768 + i % 20000);
  k.fourTuple.dport = dport;
  k.fourTuple.saddr = htonl(0x0a000005);      // 10.0.0.5
  k.fourTuple.daddr = htonl(0x0b000000 + i);  // 11.0.x.y, one peer per session
  k.fourTuple.ipv = MV_IPV4_MARKER;
  k.pid = pid;
  return k;
}

SessionStateValue counters(uint8_t proto, uint8_t dir, uint32_t n) {
  auto v = Zeroed<SessionStateValue>();
  v.sendCount = n;
  v.recvCount = n;
  v.sendByte = uint64_t{n} * 1000;
  v.recvByte = uint64_t{n} * 1500;
  v.headerLen = proto == MV_PROTO_TCP ? 66 : 42;
  v.ether = MV_IPV4_MARKER;
  v.direction = dir;
  v.protocol = proto;
  return v;
}

int64_t cpuNs(clockid_t clock = CLOCK_PROCESS_CPUTIME_ID) {
  timespec ts;
  clock_gettime(clock, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// With MORVIA_PERF_CTL naming the control fifo of `perf record --control
// fifo:CTL -D -1`, a profile covers only the measured step.
class PerfWindow {
 public:
  PerfWindow() : fifo_(std::getenv("MORVIA_PERF_CTL")) { tell("enable\n"); }
  ~PerfWindow() { tell("disable\n"); }

 private:
  void tell(const char* what) {
    if (!fifo_) return;
    if (FILE* f = std::fopen(fifo_, "w")) {
      std::fputs(what, f);
      std::fclose(f);
    }
  }
  const char* fifo_;
};

long statusKb(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  return 0;
}

struct Rig {
  std::unique_ptr<BpfObjects> objects;
  HarvestMaps maps;
  std::shared_ptr<logger::Logger> log = std::make_shared<logger::EmptyLogger>();
  tagutil::Scanner scanner;
  std::unique_ptr<Collector> collector;
  common::RawDataQueue raw{200000};
  uint32_t pid = static_cast<uint32_t>(::getpid());
  uint32_t round = 0;

  Rig() {
    auto o = BpfObjects::Open("");
    if (!o || !(*o)->Load()) {
      std::fprintf(stderr, "cannot load the probe object\n");
      std::exit(1);
    }
    objects = std::move(*o);
    maps = HarvestMaps::From(*objects);
    (void)maps.udpSwitchIndex.Update(uint8_t{0}, uint8_t{1});
    CollectorSettings s;
    s.intervalTime = 5;
    s.tagging.hostName = "bench-host";
    s.tagging.foldVer = "Linux_bench";
    collector = std::make_unique<Collector>(s, testsupport::kPcode, log, nullptr, scanner);
    collector->AttachMaps(maps);
    collector->Tagger().SetRawQueue(&raw);
    for (uint32_t i = 0; i < kSessions; ++i)
      (void)maps.tcpStateMap.Update(key(pid, i, 443), TCPStateValue{i % 3, i % 2, 900 + i % 500, 120, 204});
  }

  // What the kernel would have written since the last harvest.
  void fill() {
    ++round;
    const uint8_t zero = 0;
    uint8_t idx = maps.udpSwitchIndex.Lookup<uint8_t>(zero).value_or(1);
    const Map& udp = idx == 0 ? maps.udpSessionStateMap0 : maps.udpSessionStateMap1;
    for (uint32_t i = 0; i < kSessions; ++i) {
      (void)maps.sessionStateMap.Update(key(pid, i, 443),
                                        counters(MV_PROTO_TCP, MV_DIRECTION_OUT, round * 10 + 1));
      auto c = Zeroed<CloseStateValue>();
      c.sessionState = counters(MV_PROTO_TCP, MV_DIRECTION_OUT, 7);
      c.tcpState = TCPStateValue{0, 0, 1000, 100, 204};
      (void)maps.closeStateMap.Update(key(pid, i, 8080), c);
      (void)udp.Update(key(pid, i, 53), counters(MV_PROTO_UDP, MV_DIRECTION_OUT, 2));
    }
  }

  void drainRaw() {
    while (raw.Poll(std::chrono::milliseconds(0))) {
    }
  }
};

Rig& rig() {
  static Rig* r = new Rig();
  return *r;
}

void BM_IntervalProcess(benchmark::State& state) {
  Rig& r = rig();
  int64_t cpu = 0;
  size_t rows = 0;
  for (auto _ : state) {
    state.PauseTiming();
    r.fill();
    for (auto& t : r.collector->Merge().tagMergeDataMap) t.clear();
    for (auto& t : r.collector->Tagger().TagListMap) t.clear();
    state.ResumeTiming();
    int64_t c0 = cpuNs();
    {
      PerfWindow w;
      r.collector->Harvest();
    }
    cpu += cpuNs() - c0;
    state.PauseTiming();
    rows = r.collector->Merge().tagMergeDataMap[0].size() + r.collector->Merge().tagMergeDataMap[1].size();
    r.drainRaw();
    state.ResumeTiming();
  }
  state.counters["process_cpu_ms"] = benchmark::Counter(static_cast<double>(cpu) / 1e6 / state.iterations());
  state.counters["tagged_rows"] = static_cast<double>(rows);
  state.counters["rss_mb"] = statusKb("VmRSS:") / 1024.0;
}
BENCHMARK(BM_IntervalProcess)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_SendTagData(benchmark::State& state) {
  Rig& r = rig();
  static testsupport::LocalCollector* collector = [] {
    secure::ResetNet();
    auto* c = new testsupport::LocalCollector();
    c->ConnectAgent();
    return c;
  }();
  int64_t cpu = 0, thread = 0;
  for (auto _ : state) {
    state.PauseTiming();
    r.fill();
    r.collector->Harvest();
    r.drainRaw();
    collector->Clear();
    state.ResumeTiming();
    int64_t c0 = cpuNs(), t0 = cpuNs(CLOCK_THREAD_CPUTIME_ID);
    {
      PerfWindow w;
      r.collector->MinuteReport();
    }
    cpu += cpuNs() - c0;
    thread += cpuNs(CLOCK_THREAD_CPUTIME_ID) - t0;
    state.PauseTiming();
    // The report is queued; let the session write it before the next round.
    collector->WaitFor("TagCountPack", "npm_process_tag_list", 1, std::chrono::seconds(30));
    state.ResumeTiming();
  }
  state.counters["process_cpu_ms"] = benchmark::Counter(static_cast<double>(cpu) / 1e6 / state.iterations());
  // The process figure also holds the session's sender and, while the report
  // runs, the collector of this benchmark decoding what arrives.
  state.counters["report_thread_cpu_ms"] =
      benchmark::Counter(static_cast<double>(thread) / 1e6 / state.iterations());
  state.counters["peak_rss_mb"] = statusKb("VmHWM:") / 1024.0;
}
BENCHMARK(BM_SendTagData)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace morvia::bpf

BENCHMARK_MAIN();
