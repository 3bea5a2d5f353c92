/*
 * Simulates a cluster behind an HTTP server that answers list and watch requests for pods and
 * nodes, in the manner of the Kubernetes API server. A driver thread calls tick, which replaces
 * pods, refreshes nodes and appends each change as a ready-made JSON line to a history ordered by
 * one version counter shared by pods and nodes. Request threads render lists from the current
 * state and serve watches from that history, answering 410 when the client's version is too old.
 * One mutex guards the changing state, and its condition variable wakes the watches after each
 * tick. Nothing changes until Run is called, and time is real time multiplied by the configured
 * scale.
 */
#include "sim_cluster.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>

namespace morvia::k8s::sim {

namespace {

using Clock = std::chrono::steady_clock;

// Builds the Status object used in two ways: as the body of a refused request, and as the object
// inside the ERROR event that ends an expired watch.
std::string statusJson(int code, const std::string& reason, const std::string& message) {
  return R"({"kind":"Status","apiVersion":"v1","metadata":{},"status":"Failure","message":")" + message +
         R"(","reason":")" + reason + R"(","code":)" + std::to_string(code) + "}";
}

// Parses a query value without failing the request: empty, non-numeric and out-of-range texts all
// give the fallback. std::stoll stops at the first non-digit, so "12ab" gives 12, and it reads
// base 10, so "00007" gives 7.
int64_t number(const std::string& s, int64_t fallback) {
  try {
    return s.empty() ? fallback : std::stoll(s);
  } catch (...) {
    return fallback;
  }
}

// Pads with leading zeros and keeps the first width digits, so a value that is too long loses its
// low digits: hex(0x12345, 3) gives "123". Callers that want the low digits mask the value first.
std::string hex(uint64_t v, int width) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%0*llx", width, static_cast<unsigned long long>(v));
  return std::string(buf).substr(0, static_cast<size_t>(width));
}

// A fixed bit mixer: the same input gives the same output in every run, and different inputs give
// different outputs. Names, UIDs and ids can therefore be computed again from a key instead of
// being stored.
uint64_t mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  return x ^ (x >> 33);
}

// Derives a UUID-shaped text from the key alone. The last group is the key itself in 12 hex
// digits, so UIDs stay distinct for keys below 2^48 whatever the mixed groups hold.
std::string podUid(uint64_t key) {
  uint64_t h = mix(key);
  return hex(h >> 32, 8) + "-" + hex((h >> 16) & 0xffff, 4) + "-4" + hex(h & 0xfff, 3) + "-8" +
         hex(mix(h) & 0xfff, 3) + "-" + hex(key, 12);
}

// Gives 64 hex digits, the length of a containerd id. Multiplying the key by 4 leaves room for
// container numbers 0 to 3 without overlapping the next key: key 5 uses 20 to 23 and key 6 starts
// at 24.
std::string containerId(uint64_t key, int c) {
  uint64_t h = mix(key * 4 + static_cast<uint64_t>(c));
  return hex(h, 16) + hex(mix(h), 16) + hex(mix(h + 1), 16) + hex(key, 16);
}

const char* const kContainers[] = {"app", "log-shipper"};

std::string gzip(const std::string& in) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // format, which is what Content-Encoding gzip calls for.
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // deflateBound gives the largest possible result, so the single deflate call with Z_FINISH has
  // room to finish; the string is cut to the real size afterwards.
  std::string out(deflateBound(&z, in.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace

// Fills the cluster with pods that are already running. They get no events, so a client learns of
// them only by listing. The node count must be at least 1, or the random node range would be
// empty.
SimCluster::SimCluster(const testing::TestCa& ca, std::string token, SimConfig config)
    : token_(std::move(token)),
      cfg_(config),
      start_(Clock::now()),
      rng_(config.seed),
      nodeRv_(static_cast<size_t>(config.nodes), 1000),
      nodeGen_(static_cast<size_t>(config.nodes), 0),
      server_([this](const testing::HttpRequest& r, testing::ResponseWriter& w) { handle(r, w); }, &ca) {
  std::uniform_int_distribution<int> anyNode(0, cfg_.nodes - 1);
  for (int i = 0; i < cfg_.pods; ++i) {
    Pod p{nextKey_++, anyNode(rng_), true, rv_};
    pods_.emplace(p.key, p);
  }
}

// Stops in a fixed order: raise the flag, join the driver, then stop the server. The lock is
// released before the join because the driver needs it to see the flag and leave. Watches see the
// same flag and leave their loops without waiting for their deadlines.
SimCluster::~SimCluster() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
    cv_.notify_all();
  }
  if (driver_.joinable()) driver_.join();
  server_.Stop();
}

// Pads to five digits, so node 7 is "node-00007". The selector parsing in handle relies on the
// resulting length of 10 characters.
std::string SimCluster::NodeName(int node) const {
  char buf[32];
  std::snprintf(buf, sizeof buf, "node-%05d", node);
  return buf;
}

// Simulated seconds since construction. At a scale of 60, half a real second counts as 30.
double SimCluster::simNow() const {
  return std::chrono::duration<double>(Clock::now() - start_).count() * cfg_.scale;
}

void SimCluster::Run() {
  std::lock_guard lk(mu_);
  // Starts the clock for the first tick here, so the time between construction and Run does not
  // arrive as one burst of churn. At scale 60 and 3 pods a second, a gap of one real second would
  // otherwise replace 180 pods at once.
  lastTick_ = simNow();
  nextReset_ = lastTick_ + cfg_.resetPeriod;
  if (!driver_.joinable()) driver_ = std::thread([this] { drive(); });
}

// Holds the mutex except while waiting, so tick and the methods it calls run locked and must not
// lock again. An early wake-up does no harm, because tick works from the time elapsed and not from
// a count of calls.
void SimCluster::drive() {
  std::unique_lock lk(mu_);
  while (!stop_) {
    cv_.wait_for(lk, std::chrono::milliseconds(10));
    if (!stop_) tick();
  }
}

// Renders the whole pod from its key, node, version and running flag, so a later call for the same
// state gives the same text. Events need the kind and apiVersion fields; list items go without
// them. The bulk, such as managedFields, gives the client objects of realistic size to cut down.
std::string SimCluster::renderPod(const Pod& p, bool withKind) const {
  std::string uid = podUid(p.key);
  std::string app = "app-" + std::to_string(p.key % 700);
  std::string name = app + "-" + hex(mix(p.key) & 0xffffff, 6) + "-" + hex(p.key & 0xfffff, 5);
  std::string ns = "team-" + std::to_string(p.key % 40);
  std::string image = "registry.example/" + app + ":1." + std::to_string(p.key % 9);
  std::string s;
  s.reserve(3000);
  s += "{";
  if (withKind) s += R"("kind":"Pod","apiVersion":"v1",)";
  s += R"("metadata":{"name":")" + name + R"(","generateName":")" + app + R"(-","namespace":")" + ns +
       R"(","uid":")" + uid + R"(","resourceVersion":")" + std::to_string(p.rv) +
       R"(","creationTimestamp":"2026-12-15T08:00:00Z","labels":{"app":")" + app +
       R"(","pod-template-hash":")" + hex(mix(p.key % 700), 10) +
       R"("},"annotations":{"checksum/config":")" + hex(mix(p.key % 700 + 7), 16) +
       hex(mix(p.key % 700 + 8), 16) +
       R"("},"ownerReferences":[{"apiVersion":"apps/v1","kind":"ReplicaSet","name":")" + app +
       R"(","uid":")" + podUid(p.key % 700 + (1ull << 40)) +
       R"(","controller":true,"blockOwnerDeletion":true}],"managedFields":[{"manager":"kube-controller-manager","operation":"Update","apiVersion":"v1","time":"2026-12-15T08:00:00Z","fieldsType":"FieldsV1","fieldsV1":{"f:metadata":{"f:generateName":{},"f:labels":{".":{},"f:app":{},"f:pod-template-hash":{}},"f:ownerReferences":{}},"f:spec":{"f:containers":{}}}},{"manager":"kubelet","operation":"Update","apiVersion":"v1","time":"2026-12-15T08:00:05Z","fieldsType":"FieldsV1","fieldsV1":{"f:status":{"f:conditions":{},"f:containerStatuses":{},"f:hostIP":{},"f:phase":{},"f:podIP":{},"f:startTime":{}}},"subresource":"status"}]},)";
  s += R"("spec":{"nodeName":")" + NodeName(p.node) + R"(","containers":[)";
  for (int c = 0; c < 2; ++c) {
    if (c) s += ",";
    s += R"({"name":")" + std::string(kContainers[c]) + R"(","image":")" + image +
         R"(","ports":[{"containerPort":8080,"protocol":"TCP"}],"resources":{"limits":{"cpu":"500m","memory":"256Mi"},"requests":{"cpu":"100m","memory":"128Mi"}},"terminationMessagePath":"/dev/termination-log","imagePullPolicy":"IfNotPresent"})";
  }
  s += R"(],"restartPolicy":"Always","terminationGracePeriodSeconds":30,"dnsPolicy":"ClusterFirst","serviceAccountName":"default","schedulerName":"default-scheduler","priority":0},)";
  s += R"("status":{"phase":")" + std::string(p.running ? "Running" : "Pending") + R"(","conditions":[)";
  const char* conds[] = {"Initialized", "Ready", "ContainersReady", "PodScheduled"};
  for (int c = 0; c < 4; ++c) {
    if (c) s += ",";
    // A pending pod is already scheduled and initialized, so only Ready and ContainersReady wait
    // for its containers.
    bool ok = p.running || c == 0 || c == 3;
    s += R"({"type":")" + std::string(conds[c]) + R"(","status":")" + (ok ? "True" : "False") +
         R"(","lastProbeTime":null,"lastTransitionTime":"2026-12-15T08:00:05Z"})";
  }
  s += R"(],"hostIP":"10.0.)" + std::to_string(p.node / 250) + "." + std::to_string(p.node % 250) +
       R"(","podIP":"10.244.)" + std::to_string(p.node % 250) + "." + std::to_string(p.key % 250) +
       R"(","startTime":"2026-12-15T08:00:00Z","containerStatuses":[)";
  for (int c = 0; c < 2; ++c) {
    if (c) s += ",";
    s += R"({"name":")" + std::string(kContainers[c]) + R"(","ready":)" + (p.running ? "true" : "false") +
         R"(,"restartCount":0,"image":")" + image + R"(","imageID":")";
    // The imageID string is still open at this point, so both branches must begin by finishing it.
    // Only a running pod carries containerID; a client learns the ids of a new pod from the later
    // MODIFIED event.
    if (p.running) {
      s += image + "@sha256:" + hex(mix(p.key % 700), 16) + hex(mix(p.key % 700 + 1), 16) + R"(",)";
      s += R"("containerID":"containerd://)" + containerId(p.key, c) +
           R"(","started":true,"state":{"running":{"startedAt":"2026-12-15T08:00:05Z"}}})";
    } else {
      s += R"(","started":false,"state":{"waiting":{"reason":"ContainerCreating"}}})";
    }
  }
  s += "]}}";
  return s;
}

// Renders a node from its number and its current version and generation, so those two must be
// updated before an event is built from it.
std::string SimCluster::renderNode(int node, bool withKind) const {
  std::string name = NodeName(node);
  // The local node gets the loopback address, so a client on this host that looks for its node by
  // its own address finds this one. Others are spread over 10.0.x.y: node 260 gets 10.0.1.10.
  std::string ip = node == cfg_.localNode
                       ? "127.0.0.1"
                       : "10.0." + std::to_string(node / 250) + "." + std::to_string(node % 250);
  // The generation moves the heartbeat minute between 10 and 59, so successive status updates
  // differ in content as well as in version.
  std::string beat = "2026-12-15T08:" + std::to_string(10 + nodeGen_[static_cast<size_t>(node)] % 50) + ":00Z";
  std::string s;
  s.reserve(4000);
  s += "{";
  if (withKind) s += R"("kind":"Node","apiVersion":"v1",)";
  s += R"("metadata":{"name":")" + name + R"(","uid":"node-uid-)" + std::to_string(node) +
       R"(","resourceVersion":")" + std::to_string(nodeRv_[static_cast<size_t>(node)]) +
       R"(","creationTimestamp":"2026-12-01T00:00:00Z","labels":{"beta.kubernetes.io/arch":"amd64","beta.kubernetes.io/os":"linux","kubernetes.io/arch":"amd64","kubernetes.io/hostname":")" +
       name +
       R"(","kubernetes.io/os":"linux","node.kubernetes.io/instance-type":"m6i.2xlarge","topology.kubernetes.io/region":"eu-west-1","topology.kubernetes.io/zone":"eu-west-1a"},"annotations":{"node.alpha.kubernetes.io/ttl":"0","volumes.kubernetes.io/controller-managed-attach-detach":"true"}},)";
  s += R"("spec":{"podCIDR":"10.244.)" + std::to_string(node % 250) + R"(.0/24","providerID":"aws:///eu-west-1a/i-)" +
       hex(mix(static_cast<uint64_t>(node)), 17) + R"("},"status":{"capacity":{"cpu":"8","ephemeral-storage":"104845292Ki","memory":"32329800Ki","pods":"110"},"allocatable":{"cpu":"7910m","ephemeral-storage":"95551679124","memory":"31312968Ki","pods":"110"},"conditions":[)";
  const char* conds[] = {"MemoryPressure", "DiskPressure", "PIDPressure", "Ready"};
  for (int c = 0; c < 4; ++c) {
    if (c) s += ",";
    s += R"({"type":")" + std::string(conds[c]) + R"(","status":")" + (c == 3 ? "True" : "False") +
         R"(","lastHeartbeatTime":")" + beat +
         R"(","lastTransitionTime":"2026-12-01T00:00:30Z","reason":"KubeletHasSufficientMemory","message":"kubelet has sufficient memory available"})";
  }
  s += R"(],"addresses":[{"type":"InternalIP","address":")" + ip + R"("},{"type":"Hostname","address":")" + name +
       R"("}],"daemonEndpoints":{"kubeletEndpoint":{"Port":10250}},"nodeInfo":{"machineID":")" +
       hex(mix(static_cast<uint64_t>(node) + 3), 32) + R"(","systemUUID":")" + podUid(static_cast<uint64_t>(node)) +
       R"(","bootID":")" + podUid(static_cast<uint64_t>(node) + 99) +
       R"(","kernelVersion":"6.1.0-28-cloud-amd64","osImage":"Debian GNU/Linux 12 bookworm","containerRuntimeVersion":"containerd://1.7.13","kubeletVersion":"v1.29.4","kubeProxyVersion":"v1.29.4","operatingSystem":"linux","architecture":"amd64"},"images":[)";
  for (int i = 0; i < 8; ++i) {
    if (i) s += ",";
    s += R"({"names":["registry.example/app-)" + std::to_string((node + i * 37) % 700) + "@sha256:" +
         hex(mix(static_cast<uint64_t>(node * 8 + i)), 16) + hex(mix(static_cast<uint64_t>(i)), 16) +
         R"("],"sizeBytes":)" + std::to_string(10000000 + i * 1234567) + "}";
  }
  s += "]}}";
  return s;
}

// Records a change under the current version, so the caller raises rv_ first and puts the same
// version in the object. That keeps the history sorted by version, which the binary search in
// watch needs. The line is shared, so watches can copy the pointer under the lock and write the
// text after releasing it. The newline ends the event in the stream.
void SimCluster::addEvent(bool pod, int node, const char* type, std::string object) {
  auto line = std::make_shared<std::string>();
  line->reserve(object.size() + 32);
  *line += R"({"type":")";
  *line += type;
  *line += R"(","object":)";
  *line += object;
  *line += "}\n";
  events_.push_back({rv_, pod, node, std::move(line), simNow()});
  (pod ? stats_.podEvents : stats_.nodeEvents)++;
}

void SimCluster::tick() {
  double now = simNow();
  double dt = now - lastTick_;
  lastTick_ = now;
  std::uniform_int_distribution<int> anyNode(0, cfg_.nodes - 1);

  churnDue_ += dt * cfg_.podChurnPerSecond;
  while (churnDue_ >= 1 && !pods_.empty()) {
    churnDue_ -= 1;
    // One pod goes, a new one comes, pending until its containers start.
    uint64_t lo = pods_.begin()->first;
    // Draws from the whole key range and takes the next key still present, as deleted keys leave
    // gaps. With keys 5 and 9 left, a draw of 6 picks 9. This avoids walking the map to choose a
    // pod.
    std::uniform_int_distribution<uint64_t> anyKey(lo, nextKey_ - 1);
    auto it = pods_.lower_bound(anyKey(rng_));
    if (it == pods_.end()) it = pods_.begin();
    // A deletion takes a version of its own, above the pod's last one, so watches that had already
    // seen the pod still receive it.
    it->second.rv = ++rv_;
    addEvent(true, it->second.node, "DELETED", renderPod(it->second, true));
    pods_.erase(it);
    Pod p{nextKey_++, anyNode(rng_), false, ++rv_};
    pods_.emplace(p.key, p);
    addEvent(true, p.node, "ADDED", renderPod(p, true));
    starting_.emplace(now + cfg_.containerStartDelay, p.key);
  }
  while (!starting_.empty() && starting_.begin()->first <= now) {
    uint64_t key = starting_.begin()->second;
    starting_.erase(starting_.begin());
    auto it = pods_.find(key);
    // The pod may have been churned away while still pending; its start entry is left behind and
    // is dropped here.
    if (it == pods_.end()) continue;
    it->second.running = true;
    it->second.rv = ++rv_;
    addEvent(true, it->second.node, "MODIFIED", renderPod(it->second, true));
    if (it->second.node == cfg_.localNode) {
      // Taken from the real steady clock in nanoseconds, not from simulated time, so it can be
      // compared with other steady-clock readings in the process.
      int64_t at = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
      for (int c = 0; c < 2; ++c) started_.push_back({containerId(key, c), kContainers[c], podUid(key), at});
    }
  }

  // Spreads the updates evenly over time: 50 nodes with a period of 60 make 50 updates per 60
  // simulated seconds. The node is drawn at random, so the period holds on average and not for
  // each node.
  statusDue_ += dt * cfg_.nodes / cfg_.nodeStatusPeriod;
  while (statusDue_ >= 1) {
    statusDue_ -= 1;
    auto n = static_cast<size_t>(anyNode(rng_));
    ++nodeGen_[n];
    nodeRv_[n] = ++rv_;
    addEvent(false, -1, "MODIFIED", renderNode(static_cast<int>(n), true));
  }

  // Resets hit pods and nodes in turn; a period of 0 turns them off. Raising the version first
  // puts even a fully caught-up watch below the limit: one at 5000 is expired by a limit of 5001,
  // while a list made afterwards reports at least 5001 and can be watched from.
  if (cfg_.resetPeriod > 0 && now >= nextReset_) {
    nextReset_ = now + cfg_.resetPeriod;
    (resetPods_ ? podsExpiredBelow_ : nodesExpiredBelow_) = ++rv_;
    resetPods_ = !resetPods_;
    ++stats_.resets;
  }
  // Keeps only the recent history and remembers the version of the last event dropped. A watch
  // exactly at that version has missed nothing; one below it may have, and gets a 410.
  while (!events_.empty() && events_.front().at < now - cfg_.historyWindow) {
    compactedRv_ = events_.front().rv;
    events_.pop_front();
  }
  cv_.notify_all();
}

SimStats SimCluster::Stats() const {
  std::lock_guard lk(mu_);
  SimStats s = stats_;
  s.simSeconds = simNow();
  return s;
}

std::vector<Started> SimCluster::StartedOnLocalNode() const {
  std::lock_guard lk(mu_);
  return started_;
}

// Gives a snapshot of the node's pods by UID. Pending pods are included with no container ids, so
// a caller can tell a pod that has not started from one that is gone.
std::map<std::string, std::vector<std::string>> SimCluster::PodsOn(int node) const {
  std::lock_guard lk(mu_);
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [key, p] : pods_) {
    if (p.node != node) continue;
    auto& ids = out[podUid(key)];
    if (p.running)
      for (int c = 0; c < 2; ++c) ids.push_back(containerId(key, c));
  }
  return out;
}

void SimCluster::handle(const testing::HttpRequest& r, testing::ResponseWriter& w) {
  // Every refusal goes through here and is counted, so a test can check that a client sent no
  // unexpected request.
  auto refuse = [&](int code, const char* reason, const std::string& message) {
    std::lock_guard lk(mu_);
    ++stats_.other;
    w.Send(code, statusJson(code, reason, message), {{"Content-Type", "application/json"}});
  };
  if (r.Header("authorization") != "Bearer " + token_) return refuse(401, "Unauthorized", "Unauthorized");
  bool pods = r.path == "/api/v1/pods";
  if ((!pods && r.path != "/api/v1/nodes") || r.method != "GET")
    return refuse(404, "NotFound", "the server could not find the requested resource");
  // -1 means no selector, so every node's pods; a number from 0 up selects one node.
  int node = -1;
  std::string selector = r.Query("fieldSelector");
  if (!selector.empty()) {
    const std::string field = "spec.nodeName=";
    if (!pods || !selector.starts_with(field))
      return refuse(400, "BadRequest", "field label not supported: " + selector.substr(0, 64));
    std::string name = selector.substr(field.size());
    node = -2;  // a node that does not exist has no pods
    if (name.starts_with("node-") && name.size() == 10) node = static_cast<int>(number(name.substr(5), -2));
  }
  // Both spellings of the flag are accepted; a request without it is a list.
  if (r.Query("watch") == "1" || r.Query("watch") == "true") return watch(pods, node, r, w);
  list(pods, node, r, w);
}

// Answers one page, rendered from the state at the time of the request. The position is a pod key
// or a node number, so pods deleted between pages do not shift the next page.
void SimCluster::list(bool pods, int node, const testing::HttpRequest& r, testing::ResponseWriter& w) {
  std::string body;
  {
    std::lock_guard lk(mu_);
    (pods ? stats_.podLists : stats_.nodeLists)++;
    // continue: "<list version>/<next key>"
    std::string cont = r.Query("continue");
    // Later pages keep the version of the first page, taken from the continue token. A watch
    // started from it then replays whatever changed while the pages were being fetched. A token of
    // "5000/120" means version 5000, going on at key 120.
    int64_t listRv = rv_;
    uint64_t from = 0;
    if (!cont.empty()) {
      size_t slash = cont.find('/');
      listRv = number(cont.substr(0, slash), rv_);
      from = static_cast<uint64_t>(number(slash == std::string::npos ? "" : cont.substr(slash + 1), 0));
    }
    auto limit = static_cast<size_t>(number(r.Query("limit"), 0));
    // A limit of 0 or none at all means everything in one page.
    if (limit == 0) limit = SIZE_MAX;
    size_t n = 0;
    bool more = false;
    uint64_t next = 0;
    body = std::string(R"({"kind":")") + (pods ? "PodList" : "NodeList") + R"(","apiVersion":"v1","metadata":{)";
    std::string items;
    if (pods) {
      for (auto it = pods_.lower_bound(from); it != pods_.end(); ++it) {
        if (node != -1 && it->second.node != node) continue;
        // Checked only after the node filter, so a continue token is given out only when another
        // matching pod exists. The token names that pod, the first one not sent.
        if (n == limit) {
          more = true;
          next = it->first;
          break;
        }
        items += n++ ? "," : "";
        items += renderPod(it->second, false);
      }
    } else {
      for (auto i = static_cast<int>(from); i < cfg_.nodes; ++i) {
        if (n == limit) {
          more = true;
          next = static_cast<uint64_t>(i);
          break;
        }
        items += n++ ? "," : "";
        items += renderNode(i, false);
      }
    }
    body += R"("resourceVersion":")" + std::to_string(listRv) + "\"";
    if (more) body += R"(,"continue":")" + std::to_string(listRv) + "/" + std::to_string(next) + "\"";
    body += R"(},"items":[)" + items + "]}";
  }
  // As the API server does: answers over 128 KiB compressed when the client accepts it.
  std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/json"}};
  if (body.size() > (128u << 10) && r.Header("accept-encoding").find("gzip") != std::string::npos) {
    // Compression runs without the lock, so a large list does not hold up the driver or other
    // requests. The bytes counted below are therefore those of the body as sent.
    body = gzip(body);
    headers.emplace_back("Content-Encoding", "gzip");
  }
  {
    std::lock_guard lk(mu_);
    (pods ? stats_.podListBytes : stats_.nodeListBytes) += static_cast<int64_t>(body.size());
  }
  w.Send(200, body, headers);
}

// Streams events newer than the client's version until the deadline, an expiry, a shutdown or the
// client's departure. The variable sent is the version up to which the history has been examined
// for this client.
void SimCluster::watch(bool pods, int node, const testing::HttpRequest& r, testing::ResponseWriter& w) {
  int64_t sent;
  Clock::time_point deadline;
  bool bookmarks = r.Query("allowWatchBookmarks") == "true";
  {
    std::lock_guard lk(mu_);
    (pods ? stats_.podWatches : stats_.nodeWatches)++;
    sent = number(r.Query("resourceVersion"), rv_);
    // Version 0, like a missing one, starts from the present: no earlier events are replayed.
    if (sent == 0) sent = rv_;
    std::uniform_real_distribution<double> timeout(cfg_.watchTimeoutMin, cfg_.watchTimeoutMax);
    // The server's limit is in simulated seconds and is scaled to real ones: 40 to 80 at scale 60
    // becomes about 0.7 to 1.3 seconds. The client's timeoutSeconds is taken as real seconds, and
    // the shorter of the two wins.
    double serverLimit = timeout(rng_) / cfg_.scale;
    double clientLimit = static_cast<double>(number(r.Query("timeoutSeconds"), 1800));
    deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(std::min(serverLimit, clientLimit)));
  }
  const std::string expired =
      R"({"type":"ERROR","object":)" + statusJson(410, "Expired", "too old resource version") + "}\n";
  const std::string kind = pods ? "Pod" : "Node";
  auto lastBookmark = Clock::now();
  const auto bookmarkEvery =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(cfg_.bookmarkPeriod / cfg_.scale));
  // A reference into the shared statistics, so it may be changed only while the mutex is held.
  int64_t& bytes = pods ? stats_.podWatchBytes : stats_.nodeWatchBytes;
  w.Begin(200, {{"Content-Type", "application/json"}});
  while (!w.Gone()) {
    std::vector<std::shared_ptr<const std::string>> lines;
    bool gone = false;
    {
      std::unique_lock lk(mu_);
      // The wait has no condition, because each pass compares versions and so finds events whose
      // wake-up it missed. The 50 ms limit lets the deadline and a departed client be noticed even
      // when no tick comes.
      cv_.wait_for(lk, std::chrono::milliseconds(50));
      if (stop_) break;
      gone = sent < (pods ? podsExpiredBelow_ : nodesExpiredBelow_) || sent < compactedRv_;
      if (!gone) {
        auto first = std::upper_bound(events_.begin(), events_.end(), sent,
                                      [](int64_t rv, const Event& e) { return rv < e.rv; });
        for (auto it = first; it != events_.end(); ++it) {
          if (it->pod == pods && (node == -1 || it->node == node)) lines.push_back(it->line);
        }
        // Moves past events of the other kind and of other nodes too, so a quiet watch does not
        // fall behind the trimmed history. It must happen under the same lock as the search above,
        // or an event added in between would be skipped.
        sent = rv_;
      }
      if (gone) bytes += static_cast<int64_t>(expired.size());
      for (const auto& l : lines) bytes += static_cast<int64_t>(l->size());
    }
    // The 200 status has already been sent, so the 410 can only travel as an event inside the
    // stream.
    if (gone) {
      w.Chunk(expired);
      return w.End();
    }
    // Written without the lock, so a slow client cannot stall the simulation. The shared pointers
    // keep the lines alive even if tick drops their events meanwhile.
    for (const auto& l : lines) {
      if (!w.Chunk(*l)) return;
    }
    auto now = Clock::now();
    // Comes after the events, so a bookmark never names a version whose events have not been
    // written. One is also sent at the deadline, which lets the client resume from the latest
    // version without listing again.
    if (bookmarks && (now - lastBookmark >= bookmarkEvery || now >= deadline)) {
      lastBookmark = now;
      std::string b = R"({"type":"BOOKMARK","object":{"kind":")" + kind +
                      R"(","apiVersion":"v1","metadata":{"resourceVersion":")" + std::to_string(sent) + "\"}}}\n";
      {
        std::lock_guard lk(mu_);
        bytes += static_cast<int64_t>(b.size());
      }
      if (!w.Chunk(b)) return;
    }
    if (now >= deadline) return w.End();
  }
}

}  // namespace morvia::k8s::sim
