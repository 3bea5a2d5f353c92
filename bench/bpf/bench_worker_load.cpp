// The real agent (supervisor and worker) at intervalOption 1 against the
// collector in this process, with 10,240 live TCP sessions written into the
// worker's own kernel maps from outside (found through the worker's map
// descriptors), their counters moving every second as traffic would move
// them. Prints the worker's CPU share over a minute, its CPU time per
// harvest tick and its resident memory; with a longer window also the
// resident memory (and where it is: heap in use, free, cached) and CPU share
// minute by minute (memory over time). With an outage the collector goes
// away at the given minute for the given minutes and comes back on its port.
//   [MORVIA_BENCH_AGENT=agent binary] bench_worker_load [seconds to measure (60)] [intervalOption (1)]
//       [outage from minute] [outage minutes]
#include <arpa/inet.h>
#include <bpf/bpf.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bpf/objects.h"
#include "tools/collector/access_key_maker.h"
#include "tools/collector/collector_server.h"

using namespace std::chrono_literals;

namespace {

constexpr uint32_t kSessions = 10240;
constexpr int64_t kPcode = 5150;

struct CountingSink : morvia::collector::PackSink {
  std::atomic<uint64_t> packs{0};
  std::atomic<bool> connected{false};
  void OnConnect(const morvia::collector::AgentInfo&) override { connected = true; }
  void OnPack(const morvia::collector::AgentInfo&, uint8_t, const morvia::collector::DecodedPack&) override {
    ++packs;
  }
};

std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// utime + stime of a process, in seconds.
double cpuSeconds(pid_t pid) {
  std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream in(stat.substr(close + 2));
  std::string f;
  std::vector<std::string> fields;
  while (in >> f) fields.push_back(f);
  if (fields.size() < 13) return -1;
  return (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long statusKb(pid_t pid, const char* field) {
  std::istringstream in(slurp("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  return -1;
}

// A child of parent, from any of its threads.
pid_t childOf(pid_t parent) {
  DIR* d = opendir("/proc");
  pid_t found = -1;
  while (dirent* e = d ? readdir(d) : nullptr) {
    pid_t pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream in(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    in >> state >> ppid;
    if (ppid == parent) found = pid;
  }
  if (d) closedir(d);
  return found;
}

// The worker's maps by name, from the map ids behind its descriptors.
std::map<std::string, int> workerMaps(pid_t worker) {
  std::map<std::string, int> out;
  std::string dir = "/proc/" + std::to_string(worker) + "/fdinfo";
  DIR* d = opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    std::istringstream in(slurp(dir + "/" + e->d_name));
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("map_id:", 0) != 0) continue;
      int fd = bpf_map_get_fd_by_id(static_cast<uint32_t>(std::atoi(line.c_str() + 7)));
      if (fd < 0) continue;
      bpf_map_info info{};
      uint32_t len = sizeof info;
      if (bpf_obj_get_info_by_fd(fd, &info, &len) == 0 && !out.count(info.name)) {
        out[info.name] = fd;
      } else {
        close(fd);
      }
    }
  }
  closedir(d);
  return out;
}

ProcessSessionKey key(uint32_t pid, uint32_t i) {
  auto k = morvia::bpf::Zeroed<ProcessSessionKey>();
  k.fourTuple.sport = static_cast<uint16_t>(32768 + i % 20000);
  k.fourTuple.dport = 443;
  k.fourTuple.saddr = htonl(0x0a000005);
  k.fourTuple.daddr = htonl(0x0b000000 + i);
  k.fourTuple.ipv = MV_IPV4_MARKER;
  k.pid = pid;
  return k;
}

void writeFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// A free loopback port, for the worker's metrics endpoint.
int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// One series' value from the worker's /metrics, in MB; -1 when unreadable.
double scrapeMb(int port, const std::string& series) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string text;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string req = "GET /metrics HTTP/1.0\r\nHost: localhost\r\n\r\n";
    if (write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
      char buf[65536];
      for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  auto at = text.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  return std::atof(text.c_str() + at + series.size() + 2) / (1024.0 * 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  const int intervalOption = argc > 2 ? std::atoi(argv[2]) : 1;
  const int outageFrom = argc > 3 ? std::atoi(argv[3]) : 0;
  const int outageMinutes = argc > 4 ? std::atoi(argv[4]) : 0;
  // The agent's own mapping of the option to seconds.
  const int interval = intervalOption == 1   ? 5
                       : intervalOption == 2 ? 10
                       : intervalOption == 3 ? 15
                       : intervalOption == 4 ? 20
                       : intervalOption == 5 ? 30
                                             : 60;
  char tmpl[] = "/tmp/mv-load-XXXXXX";
  const std::string home = mkdtemp(tmpl);

  CountingSink sink;
  auto secret = morvia::collector::RandomBytes(16);
  morvia::collector::CollectorOptions opt;
  opt.listen = "127.0.0.1:0";
  opt.project = morvia::crypto::AccessKey{kPcode, secret};
  auto server = std::make_unique<morvia::collector::CollectorServer>(opt, sink, [](const std::string&) {});
  if (!server->Listen().ok()) return 1;
  const int port = server->Port();
  std::thread serve([&] { server->Serve(); });
  const int metricsPort = freePort();

  writeFile(home + "/morvia.conf", "accesskey=" + morvia::collector::MakeAccessKey(kPcode, secret) +
                                       "\nmorvia.server.host=127.0.0.1\nnet_udp_port=" + std::to_string(port) +
                                       "\nintervalOption=" + std::to_string(intervalOption) +
                                       "\nCPULimit=100\nmetricsAddress=127.0.0.1:" + std::to_string(metricsPort) +
                                       "\n");
  pid_t supervisor = fork();
  if (supervisor == 0) {
    setenv("MORVIA_NPM_HOME", home.c_str(), 1);
    setenv("MORVIA_HOME", home.c_str(), 1);
    setenv("MORVIA_CONFIG_HOME", home.c_str(), 1);
    // MORVIA_BENCH_AGENT: another build of the agent (a copy kept apart from a build in progress).
    const char* bin = std::getenv("MORVIA_BENCH_AGENT") ? std::getenv("MORVIA_BENCH_AGENT") : MORVIA_AGENT_BIN;
    execl(bin, bin, static_cast<char*>(nullptr));
    _exit(127);
  }
  auto stop = [&](int code) {
    kill(supervisor, SIGTERM);
    waitpid(supervisor, nullptr, 0);
    std::this_thread::sleep_for(1500ms);  // the worker follows its parent
    if (server) server->Stop();
    if (serve.joinable()) serve.join();
    return code;
  };

  pid_t worker = -1;
  std::map<std::string, int> maps;
  for (int i = 0; i < 600 && (maps.count("sessionStateMap") == 0 || maps.count("tcpStateMap") == 0); ++i) {
    std::this_thread::sleep_for(100ms);
    if (worker <= 0) worker = childOf(supervisor);
    if (worker > 0) maps = workerMaps(worker);
  }
  if (maps.count("sessionStateMap") == 0) {
    std::fprintf(stderr, "the worker's maps did not appear (agent logs in %s/logs)\n", home.c_str());
    return stop(1);
  }
  const int state = maps["sessionStateMap"], tcp = maps["tcpStateMap"];
  std::this_thread::sleep_for(6s);
  const long idleRss = statusKb(worker, "VmRSS:");
  const uint32_t self = static_cast<uint32_t>(getpid());

  std::vector<ProcessSessionKey> keys(kSessions);
  std::vector<SessionStateValue> values(kSessions);
  std::vector<TCPStateValue> quality(kSessions);
  for (uint32_t i = 0; i < kSessions; ++i) {
    keys[i] = key(self, i);
    quality[i] = TCPStateValue{0, 0, 800 + i % 400, 90, 204};
  }
  uint32_t n = kSessions;
  bpf_map_update_batch(tcp, keys.data(), quality.data(), &n, nullptr);

  // Traffic: every live session moves every second.
  std::atomic<bool> run{true};
  std::thread traffic([&] {
    uint32_t round = 0;
    while (run.load()) {
      ++round;
      for (uint32_t i = 0; i < kSessions; ++i) {
        auto& v = values[i];
        v = morvia::bpf::Zeroed<SessionStateValue>();
        v.sendCount = v.recvCount = round * 4;
        v.sendByte = uint64_t{round} * 4000;
        v.recvByte = uint64_t{round} * 6000;
        v.headerLen = 66;
        v.ether = MV_IPV4_MARKER;
        v.direction = MV_DIRECTION_OUT;
        v.protocol = MV_PROTO_TCP;
      }
      uint32_t count = kSessions;
      if (bpf_map_update_batch(state, keys.data(), values.data(), &count, nullptr) != 0)
        for (uint32_t i = 0; i < kSessions; ++i) bpf_map_update_elem(state, &keys[i], &values[i], BPF_ANY);
      std::this_thread::sleep_for(1s);
    }
  });

  // Warm up: the first harvests see every session for the first time.
  std::this_thread::sleep_for(12s);
  const uint64_t packs0 = sink.packs.load();
  const double cpu0 = cpuSeconds(worker);
  const auto t0 = std::chrono::steady_clock::now();

  // The CPU time of the ticks that harvest, from just before to just after
  // every multiple of the interval (ping and address snapshot included);
  // the minute's tick, which also reports, apart.
  std::vector<double> harvestCpu, minuteCpu;
  double minuteStartCpu = cpu0;
  auto minuteStart = t0;
  int minute = 0;
  while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(seconds)) {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    int s = static_cast<int>(now.tv_sec % 60);
    int toNext = interval - s % interval;  // seconds to the next harvest
    auto wake = std::chrono::system_clock::from_time_t(now.tv_sec + toNext) - 300ms;
    std::this_thread::sleep_until(wake);
    double before = cpuSeconds(worker);
    std::this_thread::sleep_for(1s);
    double after = cpuSeconds(worker);
    if ((now.tv_sec + toNext) % 60 != 0) {
      harvestCpu.push_back(after - before);
      continue;
    }
    minuteCpu.push_back(after - before);
    // Memory over time: one line a minute, taken after the minute's report.
    const auto t = std::chrono::steady_clock::now();
    const double c = cpuSeconds(worker);
    std::printf(
        "minute %d: worker RSS %ld MB (peak %ld MB; anon %ld, file %ld, shared %ld MB; heap in use %.1f, free %.1f, "
        "cached %.1f MB), CPU over the minute %.2f%% of one core%s\n",
        ++minute, statusKb(worker, "VmRSS:") / 1024, statusKb(worker, "VmHWM:") / 1024,
        statusKb(worker, "RssAnon:") / 1024, statusKb(worker, "RssFile:") / 1024, statusKb(worker, "RssShmem:") / 1024,
        scrapeMb(metricsPort, "morvia_worker_heap_bytes{state=\"in_use\"}"),
        scrapeMb(metricsPort, "morvia_worker_heap_bytes{state=\"free\"}"),
        scrapeMb(metricsPort, "morvia_worker_heap_bytes{state=\"cached\"}"),
        100.0 * (c - minuteStartCpu) / std::chrono::duration<double>(t - minuteStart).count(),
        server ? "" : " (collector away)");
    std::fflush(stdout);
    minuteStartCpu = c;
    minuteStart = t;
    if (outageMinutes > 0 && minute == outageFrom) {
      server->Stop();
      serve.join();
      server.reset();
    }
    if (outageMinutes > 0 && minute == outageFrom + outageMinutes) {
      auto back = opt;
      back.listen = "127.0.0.1:" + std::to_string(port);
      server = std::make_unique<morvia::collector::CollectorServer>(back, sink, [](const std::string&) {});
      if (!server->Listen().ok()) return stop(1);
      serve = std::thread([&] { server->Serve(); });
    }
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = cpuSeconds(worker) - cpu0;
  run = false;
  traffic.join();

  double sum = 0;
  for (double h : harvestCpu) sum += h;
  std::printf("worker pid %d, %u live TCP sessions, intervalOption %d (harvest every %d s)\n", worker, kSessions,
              intervalOption, interval);
  std::printf("worker CPU over %.0f s: %.2f s = %.2f%% of one core\n", wall, cpu, 100.0 * cpu / wall);
  std::printf("worker CPU per harvest tick (mean of %zu, clock tick %ld Hz): %.0f ms\n", harvestCpu.size(),
              sysconf(_SC_CLK_TCK), harvestCpu.empty() ? 0.0 : 1000.0 * sum / harvestCpu.size());
  double minuteSum = 0;
  for (double m : minuteCpu) minuteSum += m;
  std::printf("worker CPU per minute tick, harvest and report (mean of %zu): %.0f ms\n", minuteCpu.size(),
              minuteCpu.empty() ? 0.0 : 1000.0 * minuteSum / minuteCpu.size());
  std::printf("worker resident memory: %ld MB without sessions, %ld MB now, %ld MB peak\n", idleRss / 1024,
              statusKb(worker, "VmRSS:") / 1024, statusKb(worker, "VmHWM:") / 1024);
  std::printf("packs received by the collector in the window: %llu\n",
              static_cast<unsigned long long>(sink.packs.load() - packs0));
  return stop(0);
}
