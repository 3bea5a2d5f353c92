// One node's agent against a simulated cluster (5,000 nodes, 150,000 pods,
// churn, node status updates, watch timeouts, history resets): the real
// resource map in this process, the API server stand-in in a child process
// so that this process's peak memory is the agent's. Prints, per agent and
// simulated hour: requests and bytes served, peak memory, time until the
// index is complete, and how long a started container takes to be found.
//
//   bench_k8s_fleet [--nodes N] [--pods N] [--scale X] [--sim-seconds S] [--node-name 0|1]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "k8s/resource_map.h"
#include "sim_cluster.h"
#include "test_server.h"

namespace {

using namespace morvia;
using Clock = std::chrono::steady_clock;

// Forks a child that serves the simulated cluster and answers one-letter commands over two pipes,
// while the parent runs the resource map and measures it. The exchange has a fixed order: the
// child sends its port, the parent asks for the local pods, starts the cluster and only then
// creates the map. A polling loop samples memory, checks whether the index is complete and times
// newly started containers until the map knows them. Afterwards the child's counters are fetched
// and scaled to one simulated hour.
constexpr const char* kToken = "fleet-sim-token";

// The field is matched as a line prefix, so callers pass the colon too; atoll then skips the
// blanks and stops at the unit, so "VmRSS:  2048 kB" gives 2048. A missing field gives -1, which
// the std::max calls in main drop.
int64_t statusKb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::atoll(line.c_str() + std::strlen(field));
  }
  return -1;
}

// The child's side: a line per command on `in`, the answer on `out`.
[[noreturn]] void serve(const testing::TestCa& ca, const k8s::sim::SimConfig& cfg, int in, int out) {
  k8s::sim::SimCluster sim(ca, kToken, cfg);
  FILE* rd = fdopen(in, "r");
  FILE* wr = fdopen(out, "w");
  std::fprintf(wr, "%d\n", sim.Port());
  // The pipe stream is block-buffered: without the flush the parent would wait for the port while
  // this side waits for a command.
  std::fflush(wr);
  char cmd[64];
  while (std::fgets(cmd, sizeof cmd, rd)) {
    if (cmd[0] == 'R') {
      sim.Run();
      std::fprintf(wr, "ok\n");
    } else if (cmd[0] == 'S') {
      // The order must match the extraction in main: twelve integers, then the seconds as a
      // decimal.
      auto s = sim.Stats();
      std::fprintf(wr, "%lld %lld %lld %lld %lld %lld %lld %lld %lld %lld %lld %lld %.3f\n",
                   (long long)s.podLists, (long long)s.podWatches, (long long)s.nodeLists,
                   (long long)s.nodeWatches, (long long)s.other, (long long)s.podListBytes,
                   (long long)s.podWatchBytes, (long long)s.nodeListBytes, (long long)s.nodeWatchBytes,
                   (long long)s.resets, (long long)s.podEvents, (long long)s.nodeEvents, s.simSeconds);
    } else if (cmd[0] == 'L') {
      // The count goes first so the parent knows how many lines follow; it must read them all, or
      // the next answer starts in the middle of this one.
      auto started = sim.StartedOnLocalNode();
      std::fprintf(wr, "%zu\n", started.size());
      for (const auto& s : started) std::fprintf(wr, "%s %lld\n", s.containerId.c_str(), (long long)s.atNs);
    } else if (cmd[0] == 'P') {
      auto pods = sim.PodsOn(cfg.localNode);
      std::fprintf(wr, "%zu\n", pods.size());
      for (const auto& [uid, ids] : pods) {
        std::fprintf(wr, "%s", uid.c_str());
        for (const auto& id : ids) std::fprintf(wr, " %s", id.c_str());
        std::fprintf(wr, "\n");
      }
    }
    std::fflush(wr);
  }
  std::_Exit(0);
}

// The parent's ends of the pipes. Commands and answers alternate strictly; an end of file while an
// answer is due ends the process with status 2.
struct Child {
  FILE* to = nullptr;
  FILE* from = nullptr;
  std::string line() {
    char buf[512];
    if (!std::fgets(buf, sizeof buf, from)) {
      std::fprintf(stderr, "simulated cluster went away\n");
      std::exit(2);
    }
    return buf;
  }
  // Returns just the first line of the answer. For L and P that is a count, and the caller fetches
  // the rest with line().
  std::string ask(const char* cmd) {
    std::fprintf(to, "%s\n", cmd);
    std::fflush(to);
    return line();
  }
};

// The first match wins, and the bound i + 1 < argc makes a flag without a value fall back. Text
// that is not a number becomes 0 through atof.
double arg(int argc, char** argv, const char* name, double fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return std::atof(argv[i + 1]);
  }
  return fallback;
}

std::string mb(double bytes) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f MB", bytes / 1e6);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  k8s::sim::SimConfig cfg;
  cfg.nodes = static_cast<int>(arg(argc, argv, "--nodes", 5000));
  cfg.pods = static_cast<int>(arg(argc, argv, "--pods", 150000));
  cfg.scale = arg(argc, argv, "--scale", 20);
  double simSeconds = arg(argc, argv, "--sim-seconds", 3600);
  bool nodeName = arg(argc, argv, "--node-name", 1) != 0;

  // Made before the fork so that server and map work with the same CA; sa holds the token and
  // ca.crt that serviceAccountDir points to.
  testing::TempDir dir;
  testing::TestCa ca = testing::TestCa::Create(dir.Path());
  std::filesystem::create_directories(dir.Path() + "/sa");
  dir.Write("sa/token", kToken);
  std::filesystem::copy_file(ca.caFile, dir.Path() + "/sa/ca.crt");

  int down[2], up[2];
  if (pipe(down) != 0 || pipe(up) != 0) return 2;
  pid_t pid = fork();
  if (pid == 0) {
    // Each side closes the ends it does not use. If the child kept down[1] open, its fgets would
    // not see end of file when the parent closes the pipe.
    close(down[1]);
    close(up[0]);
    serve(ca, cfg, down[0], up[1]);
  }
  close(down[0]);
  close(up[1]);
  Child child{fdopen(down[1], "w"), fdopen(up[0], "r")};
  int port = std::atoi(child.line().c_str());
  std::printf("cluster: %d nodes, %d pods, churn %.0f pods/s, node status every %.0f s, scale %.0fx\n",
              cfg.nodes, cfg.pods, cfg.podChurnPerSecond, cfg.nodeStatusPeriod, cfg.scale);

  // What a complete index holds for this node.
  std::map<std::string, std::vector<std::string>> want;
  {
    int n = std::atoi(child.ask("P").c_str());
    for (int i = 0; i < n; ++i) {
      std::istringstream in(child.line());
      std::string uid, id;
      in >> uid;
      while (in >> id) want[uid].push_back(id);
    }
  }

  setenv("KUBERNETES_SERVICE_HOST", "127.0.0.1", 1);
  setenv("KUBERNETES_SERVICE_PORT", std::to_string(port).c_str(), 1);
  char nodeBuf[32];
  std::snprintf(nodeBuf, sizeof nodeBuf, "node-%05d", cfg.localNode);
  if (nodeName) setenv("NODE_NAME", nodeBuf, 1);
  int64_t rssBefore = statusKb("VmRSS:");
  child.ask("R");
  // The clock starts once the cluster has answered and before the map is made, so the map's
  // start-up counts towards completeAfter.
  auto began = Clock::now();
  k8s::ResourceMapOptions options;
  options.serviceAccountDir = dir.Path() + "/sa";
  auto made = k8s::NewResourceMap(nullptr, options);
  auto map = made.map;

  double completeAfter = -1;
  std::map<std::string, int64_t> pending;  // container id -> ns its id appeared
  std::set<std::string> seen;
  std::vector<double> latencies;
  size_t startedKnown = 0;
  // Simulated time runs scale times faster: 3600 s at 20x gives 180 s of real polling.
  auto realLimit = std::chrono::duration<double>(simSeconds / cfg.scale);
  int64_t peakRss = 0;
  while (Clock::now() - began < realLimit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    peakRss = std::max(peakRss, statusKb("VmRSS:"));
    if (completeAfter < 0) {
      bool complete = map->GetNodeList() && static_cast<int>(map->GetNodeList()->size()) == cfg.nodes;
      // One missing pod or container stops the walk; the whole set must be present in the same
      // poll to count as complete.
      for (auto it = want.begin(); complete && it != want.end(); ++it) {
        complete = map->GetPod(it->first) != nullptr;
        for (const auto& id : it->second) complete = complete && map->GetContainer(id) != nullptr;
      }
      if (complete) completeAfter = std::chrono::duration<double>(Clock::now() - began).count();
    }
    int n = std::atoi(child.ask("L").c_str());
    for (int i = 0; i < n; ++i) {
      std::istringstream in(child.line());
      std::string id;
      long long at = 0;
      in >> id >> at;
      if (static_cast<size_t>(i) >= startedKnown) pending[id] = at;
    }
    startedKnown = static_cast<size_t>(n);
    // Compared with the child's stamps, so both must come from the same steady clock; on Linux
    // that clock is shared by processes.
    int64_t nowNs = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
    for (auto it = pending.begin(); it != pending.end();) {
      if (map->GetContainer(it->first)) {
        latencies.push_back(static_cast<double>(nowNs - it->second) / 1e9);
        it = pending.erase(it);
      } else {
        ++it;
      }
    }
  }
  std::istringstream st(child.ask("S"));
  long long podLists, podWatches, nodeLists, nodeWatches, other, podListBytes, podWatchBytes, nodeListBytes,
      nodeWatchBytes, resets, podEvents, nodeEvents;
  double simDone;
  st >> podLists >> podWatches >> nodeLists >> nodeWatches >> other >> podListBytes >> podWatchBytes >>
      nodeListBytes >> nodeWatchBytes >> resets >> podEvents >> nodeEvents >> simDone;
  // VmHWM is the kernel's own high-water mark and catches peaks between two samples.
  peakRss = std::max(peakRss, statusKb("VmHWM:"));
  double perHour = 3600.0 / simDone;
  double bytes = static_cast<double>(podListBytes + podWatchBytes + nodeListBytes + nodeWatchBytes);

  std::printf("simulated %.0f s (%.0f s real); history resets %lld; events %lld pod, %lld node\n", simDone,
              simDone / cfg.scale, resets, podEvents, nodeEvents);
  std::printf("requests per hour: %.0f (pod lists %.0f, pod watches %.0f, node lists %.0f, node watches %.0f, other %.0f)\n",
              static_cast<double>(podLists + podWatches + nodeLists + nodeWatches + other) * perHour,
              static_cast<double>(podLists) * perHour, static_cast<double>(podWatches) * perHour,
              static_cast<double>(nodeLists) * perHour, static_cast<double>(nodeWatches) * perHour,
              static_cast<double>(other) * perHour);
  std::printf("bytes per hour: %s (pod lists %s, pod watches %s, node lists %s, node watches %s)\n",
              mb(bytes * perHour).c_str(), mb(static_cast<double>(podListBytes) * perHour).c_str(),
              mb(static_cast<double>(podWatchBytes) * perHour).c_str(),
              mb(static_cast<double>(nodeListBytes) * perHour).c_str(),
              mb(static_cast<double>(nodeWatchBytes) * perHour).c_str());
  std::printf("peak resident memory: %.1f MB (%.1f MB before the map started)\n", static_cast<double>(peakRss) / 1024,
              static_cast<double>(rssBefore) / 1024);
  std::printf("index complete (%zu local pods, %d nodes) after: %s\n", want.size(), cfg.nodes,
              completeAfter < 0 ? "never" : (std::to_string(completeAfter) + " s").c_str());
  std::sort(latencies.begin(), latencies.end());
  // Needs the sorted vector. The index is q times the count, rounded down and capped at the last
  // element: of 150 samples, p99 reads index 148.
  auto at = [&](double q) {
    return latencies.empty() ? 0.0 : latencies[std::min(latencies.size() - 1, static_cast<size_t>(q * static_cast<double>(latencies.size())))];
  };
  std::printf("started containers on this node: %zu, found %zu, never found %zu; latency median %.3f s, p99 %.3f s, max %.3f s\n",
              startedKnown, latencies.size(), pending.size(), at(0.5), at(0.99),
              latencies.empty() ? 0.0 : latencies.back());
  // _Exit does not flush stdio, so buffered report lines would be lost when stdout is a pipe or
  // file.
  std::fflush(stdout);
  map.reset();
  // End of file ends the child's command loop; the signal also stops it if it is busy elsewhere,
  // and waitpid reaps it.
  fclose(child.to);
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  std::_Exit(0);
}
