// Cost of every attached probe per call under real loopback traffic, from the
// kernel's own program statistics (run_cnt, run_time_ns), and what the probes
// take from TCP request/response rate and bulk throughput, all in one boot.
// Guest timings are emulated: compare programs with each other and runs with
// and without the probes, not with the host.
// Both attachment flavours (kprobes, BPF trampolines) are measured side by
// side in interleaved windows.
//   bench_probes_guest [mixed rounds (200)] [seconds per window (3)] [repeats (3)]
#include <arpa/inet.h>
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bpf/loader.h"
#include "lib/util/fd/unique_fd.h"

using namespace morvia::bpf;
using morvia::fd::UniqueFd;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kRRMessage = 64;
constexpr std::size_t kBulkChunk = 64 * 1024;

void writeSysctl(const char* v) { std::ofstream("/proc/sys/kernel/bpf_stats_enabled") << v; }

[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::exit(1);
}

// Connections, closes and UDP datagrams: reaches the probes the two TCP
// windows below never touch.
void mixedTraffic(int rounds) {
  int l = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(l, 64);
  socklen_t len = sizeof a;
  getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  int us = socket(AF_INET, SOCK_DGRAM, 0), uc = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in ua = a;
  ua.sin_port = 0;
  bind(us, reinterpret_cast<sockaddr*>(&ua), sizeof ua);
  len = sizeof ua;
  getsockname(us, reinterpret_cast<sockaddr*>(&ua), &len);
  char buf[512] = {};
  for (int i = 0; i < rounds; ++i) {
    int c = socket(AF_INET, SOCK_STREAM, 0);
    connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int s = accept(l, nullptr, nullptr);
    for (int j = 0; j < 10; ++j) {
      send(c, buf, sizeof buf, 0);
      recv(s, buf, sizeof buf, MSG_WAITALL);
      sendto(uc, buf, 100, 0, reinterpret_cast<sockaddr*>(&ua), sizeof ua);
      recv(us, buf, sizeof buf, 0);
    }
    close(c);
    close(s);
  }
  close(l);
  close(us);
  close(uc);
}

// One established loopback TCP connection.
struct Conn {
  UniqueFd client, server;
};

Conn connectLoopback() {
  UniqueFd l(socket(AF_INET, SOCK_STREAM, 0));
  if (!l) die("socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(l.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(l.Get(), 1) != 0 ||
      getsockname(l.Get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
    die("listen");
  Conn c{UniqueFd(socket(AF_INET, SOCK_STREAM, 0)), UniqueFd()};
  if (!c.client || connect(c.client.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("connect");
  c.server.Reset(accept(l.Get(), nullptr, nullptr));
  if (!c.server) die("accept");
  return c;
}

bool sendAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}

double secondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// What one window moved: transactions or bytes, and in how long.
struct Window {
  double units = 0, seconds = 0;
  double rate() const { return units / seconds; }
};

// Transactions per second: one connection, kRRMessage bytes each way, the
// next request only after the whole answer arrived.
Window requestResponse(double seconds) {
  Conn c = connectLoopback();
  int one = 1;
  setsockopt(c.client.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(c.server.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::thread echo([fd = c.server.Get()] {
    char b[kRRMessage];
    while (recv(fd, b, sizeof b, MSG_WAITALL) == static_cast<ssize_t>(sizeof b))
      if (!sendAll(fd, b, sizeof b)) break;
  });
  char b[kRRMessage] = {};
  long long done = 0;
  auto t0 = Clock::now();
  double elapsed = 0;
  for (;;) {
    if (!sendAll(c.client.Get(), b, sizeof b) ||
        recv(c.client.Get(), b, sizeof b, MSG_WAITALL) != static_cast<ssize_t>(sizeof b))
      die("request/response");
    ++done;
    if ((elapsed = secondsSince(t0)) >= seconds) break;
  }
  shutdown(c.client.Get(), SHUT_WR);
  echo.join();
  return Window{static_cast<double>(done), elapsed};
}

// Bytes per second the receiver gets from one connection streaming for the
// given time.
Window bulk(double seconds) {
  Conn c = connectLoopback();
  std::thread sender([fd = c.client.Get(), seconds] {
    std::vector<char> b(kBulkChunk);
    auto t0 = Clock::now();
    while (secondsSince(t0) < seconds)
      if (!sendAll(fd, b.data(), b.size())) break;
    shutdown(fd, SHUT_WR);
  });
  std::vector<char> b(kBulkChunk);
  long long bytes = 0;
  auto t0 = Clock::now();
  for (ssize_t k; (k = recv(c.server.Get(), b.data(), b.size(), 0)) > 0;) bytes += k;
  double elapsed = secondsSince(t0);
  sender.join();
  return Window{static_cast<double>(bytes), elapsed};
}

struct Figures {
  double rr = 0;    // transactions/s
  double bulk = 0;  // bytes/s
};

Figures measure(double seconds) { return Figures{requestResponse(seconds).rate(), bulk(seconds).rate()}; }

void printFigures(const char* label, const Figures& f) {
  std::printf("%-28s %14.0f %14.1f\n", label, f.rr, f.bulk / 1e6);
}

struct ProgStat {
  std::string name;
  unsigned long long calls = 0, ns = 0;
};
using Snapshot = std::vector<ProgStat>;

// Statistics of every loaded program of the collection, both flavours.
Snapshot snapshot(const LoadedProbes& probes) {
  Snapshot s;
  for (bpf_program* p : probes.objects->AllPrograms()) {
    bpf_prog_info info{};
    __u32 len = sizeof info;
    if (bpf_program__fd(p) >= 0 && bpf_obj_get_info_by_fd(bpf_program__fd(p), &info, &len) == 0)
      s.push_back({bpf_program__name(p), info.run_cnt, info.run_time_ns});
  }
  return s;
}

Snapshot delta(const Snapshot& after, const Snapshot& before) {
  Snapshot d = after;
  for (std::size_t i = 0; i < after.size() && i < before.size(); ++i) {
    d[i].calls -= before[i].calls;
    d[i].ns -= before[i].ns;
  }
  return d;
}

void printCell(const ProgStat& s) {
  if (s.calls == 0) {
    std::printf(" %9s %8s", "-", "-");
    return;
  }
  std::printf(" %9llu %8.0f", s.calls, static_cast<double>(s.ns) / static_cast<double>(s.calls));
}

// The attachments loadBPF makes in the flavour of opts; dropping the links
// detaches them.
void attach(LoadedProbes& probes, const LoaderOptions& opts) {
  probes.pending.clear();
  AttachProbes(probes, opts, nullptr);
}

enum Mode { kOff, kKprobe, kTrampoline, kModes };
const char* const kModeNames[kModes] = {"probes off", "kprobe flavour", "trampoline flavour"};

struct Spread {
  std::vector<double> v;
  double mean() const {
    double s = 0;
    for (double x : v) s += x;
    return v.empty() ? 0 : s / static_cast<double>(v.size());
  }
  double min() const { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }
  double max() const { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }
};

// Per-program cost of one flavour under the three kinds of traffic.
struct Costs {
  Snapshot mixed, rr, bulk;
  double rrUnits = 0, bulkMB = 0;
};

Costs programCosts(LoadedProbes& probes, const LoaderOptions& opts, int rounds, double seconds) {
  attach(probes, opts);
  writeSysctl("1");
  Snapshot s0 = snapshot(probes);
  mixedTraffic(rounds);
  Snapshot s1 = snapshot(probes);
  Window rrWindow = requestResponse(seconds);
  Snapshot s2 = snapshot(probes);
  Window bulkWindow = bulk(seconds);
  Snapshot s3 = snapshot(probes);
  writeSysctl("0");
  probes.links.clear();
  return Costs{delta(s1, s0), delta(s2, s1), delta(s3, s2), rrWindow.units, bulkWindow.units / 1e6};
}

double totalNs(const Snapshot& d) {
  double ns = 0;
  for (const ProgStat& p : d) ns += static_cast<double>(p.ns);
  return ns;
}

void printCosts(const char* label, const Costs& c) {
  std::printf("\n%s: probe run time %.0f ns per transaction, %.0f ns per MB of bulk\n", label,
              totalNs(c.rr) / c.rrUnits, totalNs(c.bulk) / c.bulkMB);
  std::printf("%-36s %18s %18s %18s\n", "program", "mixed", "request/response", "bulk");
  std::printf("%-36s %9s %8s %9s %8s %9s %8s\n", "", "calls", "ns/call", "calls", "ns/call", "calls",
              "ns/call");
  for (std::size_t i = 0; i < c.mixed.size(); ++i) {
    if (c.mixed[i].calls == 0 && c.rr[i].calls == 0 && c.bulk[i].calls == 0) continue;
    std::printf("%-36s", c.mixed[i].name.c_str());
    printCell(c.mixed[i]);
    printCell(c.rr[i]);
    printCell(c.bulk[i]);
    std::printf("\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
  double seconds = argc > 2 ? std::atof(argv[2]) : 3.0;
  int repeats = argc > 3 ? std::atoi(argv[3]) : 3;
  if (rounds < 0 || seconds <= 0 || repeats <= 0) {
    std::fprintf(stderr, "usage: %s [mixed rounds] [seconds per window] [repeats]\n", argv[0]);
    return 2;
  }
  rlimit r{RLIM_INFINITY, RLIM_INFINITY};
  setrlimit(RLIMIT_MEMLOCK, &r);
  std::string old;
  std::ifstream("/proc/sys/kernel/bpf_stats_enabled") >> old;
  const char* restore = old.empty() ? "0" : old.c_str();
  // Statistics off while rates are measured: their clock reads would be
  // charged to the probes.
  writeSysctl("0");

  LoaderOptions kprobeOpts, trampolineOpts;
  kprobeOpts.flavour = AttachFlavour::kKprobe;
  trampolineOpts.flavour = AttachFlavour::kAuto;
  auto kprobes = loadBPF(kprobeOpts, nullptr);
  auto trampolines = loadBPF(trampolineOpts, nullptr);
  if (!kprobes || !trampolines) {
    std::fprintf(stderr, "load: %s\n", (!kprobes ? kprobes : trampolines).error().message.c_str());
    writeSysctl(restore);
    return 1;
  }
  std::size_t onTrampolines = 0;
  for (const auto& [symbol, how] : trampolines->attached) onTrampolines += how == Attached::kTrampoline;
  std::printf("attachments: kprobe flavour %zu links, trampoline flavour %zu links (%zu of %zu functions on "
              "trampolines)\n",
              kprobes->links.size(), trampolines->links.size(), onTrampolines, trampolines->attached.size());
  kprobes->links.clear();
  trampolines->links.clear();
  (void)measure(seconds / 3);  // warm the stack once

  // Windows of the three modes interleave, each round in the reverse order
  // of the last (ABCCBA), so a drifting machine favours none; every round
  // gives one ratio per flavour against its own windows without probes.
  std::printf("%.1f s windows, one loopback TCP connection each; request/response %zu bytes each way\n",
              seconds, kRRMessage);
  std::printf("%-28s %14s %14s\n", "window", "transactions/s", "bulk MB/s");
  Spread rate[kModes], rrRatio[kModes], bulkRatio[kModes];
  for (int rep = 0; rep < repeats; ++rep) {
    Figures round[kModes];
    for (int k = 0; k < kModes; ++k) {
      const int m = rep % 2 == 0 ? k : kModes - 1 - k;
      if (m == kKprobe) attach(*kprobes, kprobeOpts);
      if (m == kTrampoline) attach(*trampolines, trampolineOpts);
      round[m] = measure(seconds);
      kprobes->links.clear();
      trampolines->links.clear();
      printFigures(kModeNames[m], round[m]);
      rate[m].v.push_back(round[m].rr);
    }
    for (int m = kKprobe; m < kModes; ++m) {
      rrRatio[m].v.push_back(round[m].rr / round[kOff].rr);
      bulkRatio[m].v.push_back(round[m].bulk / round[kOff].bulk);
    }
  }
  std::printf("\n%-20s %28s %28s\n", "against probes off", "request/response mean (min-max)",
              "bulk mean (min-max)");
  for (int m = kKprobe; m < kModes; ++m)
    std::printf("%-20s %12.3f (%.3f-%.3f) %14.3f (%.3f-%.3f)\n", kModeNames[m], rrRatio[m].mean(),
                rrRatio[m].min(), rrRatio[m].max(), bulkRatio[m].mean(), bulkRatio[m].min(), bulkRatio[m].max());

  Costs kc = programCosts(*kprobes, kprobeOpts, rounds, seconds);
  Costs tc = programCosts(*trampolines, trampolineOpts, rounds, seconds);
  writeSysctl(restore);
  printCosts("kprobe flavour", kc);
  printCosts("trampoline flavour", tc);
  // Statistics time the program bodies only; what the attachment itself
  // costs (the breakpoint trap of a kprobe, the trampoline's call) shows
  // only in the rates above.
  (void)kprobes->Close();
  (void)trampolines->Close();
  return 0;
}
