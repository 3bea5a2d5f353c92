// Cost of every attached probe per call under real loopback traffic, from the
// kernel's own program statistics (run_cnt, run_time_ns), and what the probes
// take from TCP request/response rate and bulk throughput, all in one boot.
// Guest timings are emulated: compare programs with each other and runs with
// and without the probes, not with the host.
//   bench_probes_guest [mixed rounds (200)] [seconds per window (3)] [window pairs (2)]
#include <arpa/inet.h>
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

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

struct ProgStat {
  unsigned long long calls = 0, ns = 0;
};
using Snapshot = std::vector<ProgStat>;

Snapshot snapshot(const LoadedProbes& probes) {
  Snapshot s(kProgramNames.size());
  for (std::size_t i = 0; i < kProgramNames.size(); ++i) {
    bpf_program* p = probes.objects->Program(kProgramNames[i]);
    bpf_prog_info info{};
    __u32 len = sizeof info;
    if (p && bpf_obj_get_info_by_fd(bpf_program__fd(p), &info, &len) == 0)
      s[i] = {info.run_cnt, info.run_time_ns};
  }
  return s;
}

Snapshot delta(const Snapshot& after, const Snapshot& before) {
  Snapshot d(after.size());
  for (std::size_t i = 0; i < after.size(); ++i)
    d[i] = {after[i].calls - before[i].calls, after[i].ns - before[i].ns};
  return d;
}

void printCell(const ProgStat& s) {
  if (s.calls == 0) {
    std::printf(" %9s %8s", "-", "-");
    return;
  }
  std::printf(" %9llu %8.0f", s.calls, static_cast<double>(s.ns) / static_cast<double>(s.calls));
}

void printFigures(const char* label, const Figures& f) {
  std::printf("%-28s %14.0f %14.1f\n", label, f.rr, f.bulk / 1e6);
}

// The same attachments loadBPF makes; links are dropped to detach.
void attachAll(LoadedProbes& probes) {
  for (const ProbeGroup& g : AttachGroups()) {
    for (const ProbeSpec& p : g.probes) {
      bpf_program* prog = probes.objects->Program(p.program);
      if (prog && !bpf_program__autoload(prog)) continue;
      if (auto link = AttachKprobe(prog, p.symbol, p.retprobe)) probes.links.push_back(std::move(*link));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
  double seconds = argc > 2 ? std::atof(argv[2]) : 3.0;
  int pairs = argc > 3 ? std::atoi(argv[3]) : 2;
  if (rounds < 0 || seconds <= 0 || pairs <= 0) {
    std::fprintf(stderr, "usage: %s [mixed rounds] [seconds per window] [window pairs]\n", argv[0]);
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

  auto loaded = loadBPF(LoaderOptions{}, nullptr);
  if (!loaded) {
    std::fprintf(stderr, "load: %s\n", loaded.error().message.c_str());
    writeSysctl(restore);
    return 1;
  }
  const std::size_t attached = loaded->links.size();
  loaded->links.clear();
  // Warm the stack once so the first window is not the slow one.
  (void)measure(seconds / 3);

  // Windows with and without the probes alternate (ABBA) so a machine that
  // drifts during the run does not favour either side.
  std::printf("%.1f s windows, one loopback TCP connection each; request/response %zu bytes each way\n",
              seconds, kRRMessage);
  std::printf("%-28s %14s %14s\n", "window", "transactions/s", "bulk MB/s");
  Figures sumWithout, sumWith;
  for (int i = 0; i < 2 * pairs; ++i) {
    bool on = (i % 4 == 1 || i % 4 == 2);
    if (on && loaded->links.empty()) attachAll(*loaded);
    if (!on) loaded->links.clear();
    Figures f = measure(seconds);
    printFigures(on ? "with probes" : "without probes", f);
    Figures& sum = on ? sumWith : sumWithout;
    sum.rr += f.rr;
    sum.bulk += f.bulk;
  }

  // Per-program cost, one column pair per kind of traffic.
  if (loaded->links.empty()) attachAll(*loaded);
  const std::size_t reattached = loaded->links.size();
  writeSysctl("1");
  Snapshot s0 = snapshot(*loaded);
  mixedTraffic(rounds);
  Snapshot s1 = snapshot(*loaded);
  Window rrWindow = requestResponse(seconds);
  Snapshot s2 = snapshot(*loaded);
  Window bulkWindow = bulk(seconds);
  Snapshot s3 = snapshot(*loaded);
  writeSysctl(restore);
  Snapshot mixed = delta(s1, s0), rr = delta(s2, s1), bk = delta(s3, s2);
  (void)loaded->Close();

  std::printf("%-28s %14.0f %14.1f\n", "mean without probes", sumWithout.rr / pairs,
              sumWithout.bulk / pairs / 1e6);
  std::printf("%-28s %14.0f %14.1f\n", "mean with probes", sumWith.rr / pairs, sumWith.bulk / pairs / 1e6);
  std::printf("%-28s %14.3f %14.3f\n", "ratio with/without", sumWith.rr / sumWithout.rr,
              sumWith.bulk / sumWithout.bulk);
  std::printf("attachments: %zu at load, %zu when re-attached\n", attached, reattached);
  // Probe time the statistics saw per unit of traffic, against what one unit
  // took without the probes: the share the probes' own code accounts for.
  auto total = [](const Snapshot& d) {
    double ns = 0;
    for (const ProgStat& p : d) ns += static_cast<double>(p.ns);
    return ns;
  };
  double rrProbe = total(rr) / rrWindow.units, bulkProbe = total(bk) / (bulkWindow.units / 1e6);
  std::printf("probe run time per transaction: %.0f ns (%.1f%% of a transaction without probes)\n", rrProbe,
              100 * rrProbe * sumWithout.rr / pairs / 1e9);
  std::printf("probe run time per MB of bulk:  %.0f ns (%.1f%% of a MB without probes)\n", bulkProbe,
              100 * bulkProbe * sumWithout.bulk / pairs / 1e6 / 1e9);

  std::printf("\n%-36s %18s %18s %18s\n", "program", "mixed", "request/response", "bulk");
  std::printf("%-36s %9s %8s %9s %8s %9s %8s\n", "", "calls", "ns/call", "calls", "ns/call", "calls",
              "ns/call");
  for (std::size_t i = 0; i < kProgramNames.size(); ++i) {
    if (mixed[i].calls == 0 && rr[i].calls == 0 && bk[i].calls == 0) continue;
    std::printf("%-36s", kProgramNames[i]);
    printCell(mixed[i]);
    printCell(rr[i]);
    printCell(bk[i]);
    std::printf("\n");
  }
  return 0;
}
