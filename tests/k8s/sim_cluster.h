// A simulated cluster behind a Kubernetes API stand-in over TLS: thousands of
// nodes and pods kept as compact records and written out as the real server
// writes them (paged lists with continue tokens, field selectors on
// spec.nodeName, watch streams with bookmarks, watch timeouts, 410 Gone when
// a version fell out of the event history or the history was reset). Pods
// churn (deleted, created pending, their containers started a moment later),
// nodes post status updates. The simulated clock may run faster than the
// real one. Counts every request and every byte served.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "test_server.h"

namespace morvia::k8s::sim {

struct SimConfig {
  int nodes = 5000;
  int pods = 150000;
  double podChurnPerSecond = 30;  // deletions and creations a simulated second
  // Each node posts a status update about every five minutes.
  double nodeStatusPeriod = 300;
  // A created pod's containers get ids this long after the pod appeared.
  double containerStartDelay = 2;
  // The server ends a watch after a time drawn from this range.
  double watchTimeoutMin = 300, watchTimeoutMax = 600;
  double bookmarkPeriod = 60;
  // The event history is reset (every watch gets 410 Gone) this often, the
  // kinds in turn; 0 never.
  double resetPeriod = 180;
  // Events older than this are compacted away: a watch from before them gets 410.
  double historyWindow = 300;
  // Simulated seconds per real second.
  double scale = 1;
  // The node whose InternalIP is 127.0.0.1 (the agent's own host).
  int localNode = 42;
  uint32_t seed = 1;
};

// Requests and bytes (bodies) served, by kind of request.
struct SimStats {
  int64_t podLists = 0, podWatches = 0, nodeLists = 0, nodeWatches = 0, other = 0;
  int64_t podListBytes = 0, podWatchBytes = 0, nodeListBytes = 0, nodeWatchBytes = 0;
  int64_t resets = 0, podEvents = 0, nodeEvents = 0;
  double simSeconds = 0;
  int64_t Requests() const { return podLists + podWatches + nodeLists + nodeWatches + other; }
  int64_t Bytes() const { return podListBytes + podWatchBytes + nodeListBytes + nodeWatchBytes; }
};

// A container id that became known on a node, and when (steady clock, ns).
struct Started {
  std::string containerId;  // without the runtime prefix
  std::string containerName;
  std::string podUid;
  int64_t atNs = 0;
};

class SimCluster {
 public:
  SimCluster(const testing::TestCa& ca, std::string token, SimConfig config);
  ~SimCluster();
  SimCluster(const SimCluster&) = delete;
  SimCluster& operator=(const SimCluster&) = delete;

  int Port() const { return server_.Port(); }
  std::string NodeName(int node) const;
  // Starts the simulated clock: churn, status updates, resets.
  void Run();

  SimStats Stats() const;
  // Containers on the local node that got their ids since the start.
  std::vector<Started> StartedOnLocalNode() const;
  // The pods on `node` now: uid -> container ids.
  std::map<std::string, std::vector<std::string>> PodsOn(int node) const;

 private:
  struct Pod {
    uint64_t key = 0;  // creation order; also gives the uid and names
    int node = 0;
    bool running = false;
    int64_t rv = 0;
  };
  struct Event {
    int64_t rv;
    bool pod;
    int node;  // of a pod event
    std::shared_ptr<const std::string> line;
    double at;  // simulated seconds
  };

  double simNow() const;
  void tick();
  void drive();
  void addEvent(bool pod, int node, const char* type, std::string object);
  std::string renderPod(const Pod& p, bool withKind) const;
  std::string renderNode(int node, bool withKind) const;

  void handle(const testing::HttpRequest& r, testing::ResponseWriter& w);
  void list(bool pods, int node, const testing::HttpRequest& r, testing::ResponseWriter& w);
  void watch(bool pods, int node, const testing::HttpRequest& r, testing::ResponseWriter& w);

  const std::string token_;
  const SimConfig cfg_;
  const std::chrono::steady_clock::time_point start_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::mt19937_64 rng_;
  std::map<uint64_t, Pod> pods_;
  std::vector<int64_t> nodeRv_, nodeGen_;
  std::deque<Event> events_;
  std::multimap<double, uint64_t> starting_;  // simulated time -> pod key
  std::vector<Started> started_;
  uint64_t nextKey_ = 0;
  int64_t rv_ = 1000;
  int64_t podsExpiredBelow_ = 0, nodesExpiredBelow_ = 0;
  int64_t compactedRv_ = 0;  // watches from before this version get 410
  double lastTick_ = 0, churnDue_ = 0, statusDue_ = 0, nextReset_ = 0;
  bool resetPods_ = true;
  SimStats stats_;
  bool stop_ = false;
  std::thread driver_;
  testing::TestServer server_;  // last: stops before the state goes
};

}  // namespace morvia::k8s::sim
