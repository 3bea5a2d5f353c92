/*
 * Keeps two indexes, ids to pods and containers and IPs to node names, which informer threads fill
 * through the handlers while callers look things up. The node informer starts first; a separate
 * thread waits until this host's node is known, or the wait runs out, and then starts the pod
 * informer for that node or for the whole cluster. Each index has its own lock, and informersLock_
 * covers the node search and the informer list. isK8S_ is set before any of these threads start
 * and is then only read, so it needs no lock.
 */
#include "k8s/resource_map.h"

#include <cstdio>
#include <cstdlib>
#include <functional>

#include "k8s/api_client.h"
#include "k8s/handlers.h"
#include "k8s/in_cluster.h"
#include "k8s/informer.h"
#include "k8s/local_node.h"
#include "lib/logger/empty_logger.h"

namespace morvia::k8s {

std::size_t IdKeyHash::operator()(const IdKey& k) const noexcept {
  // Mixing in the type gives a pod and a container with the same id different hashes.
  return std::hash<std::string>{}(k.Id) * 31 + k.ResourceType;
}

ResourceMap::~ResourceMap() {
  {
    // Under this lock the pod starter has either added its informer, which is stopped here, or
    // will see stopping_ and add none.
    std::lock_guard lk(informersLock_);
    stopping_ = true;
    for (auto& inf : informers_) inf->Stop();
  }
  nodesListedCv_.notify_all();
  // The starter must end before informers_ is cleared, since it may push to it. Both steps run
  // without the lock: the starter needs it to wake, and a node handler may be waiting for it in
  // nodesListed while its informer is joined.
  if (podStarter_.joinable()) podStarter_.join();
  informers_.clear();
}

std::string ResourceMap::LocalNode() const {
  std::lock_guard lk(informersLock_);
  return localNode_;
}

void ResourceMap::nodesListed(const std::string& match) {
  {
    std::lock_guard lk(informersLock_);
    // Only the first result counts; a later re-list cannot change the node.
    if (searchedNode_) return;
    searchedNode_ = match;
  }
  nodesListedCv_.notify_all();
}

void ResourceMap::startPods(std::function<std::unique_ptr<Informer>(const std::string&)> make,
                            std::chrono::milliseconds searchTimeout, logger::Logger& log) {
  logger::Logger* lp = &log;
  podStarter_ = std::thread([this, make = std::move(make), searchTimeout, lp] {
    std::unique_lock lk(informersLock_);
    // A node name known from the start satisfies the predicate at once. A timeout leaves
    // searchedNode_ unset, which below has the same effect as a search without a match: localNode_
    // stays empty and every node's pods are watched.
    nodesListedCv_.wait_for(lk, searchTimeout, [this] { return stopping_ || searchedNode_.has_value(); });
    if (stopping_) return;
    localNode_ = searchedNode_.value_or("");
    if (localNode_.empty()) {
      lp->Println("resourceCheck - pods",
                  "this host's node is not known (no NODE_NAME, no node with this host's address or name);"
                  " watching the pods of every node");
    } else {
      lp->Println("resourceCheck - pods", "watching the pods of node", localNode_);
    }
    informers_.push_back(make(localNode_));
    informers_.back()->Start();
  });
}

ResourceInfoPtr ResourceMap::get(const IdKey& key) const {
  if (!isK8S_) return nullptr;
  std::lock_guard lk(idMapLock_);
  auto it = idMap_.find(key);
  // The caller shares ownership, so the entry stays valid after it is replaced or erased from the
  // index.
  return it == idMap_.end() ? nullptr : it->second;
}

ResourceInfoPtr ResourceMap::GetPod(const std::string& podUid) const { return get({podUid, kResourcePod}); }

ResourceInfoPtr ResourceMap::GetContainer(const std::string& containerId) const {
  return get({containerId, kResourceContainer});
}

std::optional<NodeList> ResourceMap::GetNodeList() const {
  if (!isK8S_) return std::nullopt;
  std::lock_guard lk(nodeIpMapLock_);
  return nodeIpMap_;
}

void ResourceMap::SetIdMap(const IdKey& key, ResourceInfo info) {
  if (!isK8S_) return;
  // A new object replaces the old one instead of editing it, so holders of the old pointer never
  // see it change.
  auto shared = std::make_shared<const ResourceInfo>(std::move(info));
  std::lock_guard lk(idMapLock_);
  idMap_[key] = std::move(shared);
}

void ResourceMap::DelIdMap(const IdKey& key) {
  if (!isK8S_) return;
  std::lock_guard lk(idMapLock_);
  idMap_.erase(key);
}

void ResourceMap::SetNodeIp(const std::string& ip, const std::string& name) {
  if (!isK8S_) return;
  std::lock_guard lk(nodeIpMapLock_);
  nodeIpMap_[ip] = name;
}

void ResourceMap::DelNodeIp(const std::string& ip) {
  if (!isK8S_) return;
  std::lock_guard lk(nodeIpMapLock_);
  nodeIpMap_.erase(ip);
}

NewResourceMapResult NewResourceMap(logger::Logger* log, const ResourceMapOptions& options) {
  // Static because the informers keep a reference to the logger after this function returns.
  static logger::EmptyLogger noLog;
  logger::Logger& logger = log ? *log : noLog;
  auto map = std::make_shared<ResourceMap>();
  auto config = LoadInClusterConfig(options.serviceAccountDir);
  if (!config) return {map, config.error()};
  map->isK8S_ = true;

  auto client = ApiClient::Create(*config);
  if (!client) {
    // Without a client the worker is of no use in a cluster; the supervisor starts a new one.
    std::printf("Error creating Kubernetes client: %s\n", client.error().message.c_str());
    // _Exit skips the usual flushing of stdio buffers, so the message must be flushed first.
    std::fflush(stdout);
    std::_Exit(1);
  }
  std::shared_ptr<const ApiClient> shared(std::move(*client));
  InformerTiming timing{options.resyncPeriod, options.retryDelay, options.maxRetryDelay, options.watchTimeout};
  // The handlers take a raw pointer: a shared one would form a cycle, map to informer to handler
  // to map, and the destructor would never run. It stays valid because the destructor joins the
  // informers.
  ResourceMap* m = map.get();
  // Every use of the pod index is local to this node (its processes' cgroups,
  // its peers), so only this node's pods are watched; nodes name peers
  // anywhere in the cluster.
  std::string node = options.nodeName;
  if (node.empty()) {
    const char* env = std::getenv("NODE_NAME");
    node = env ? env : "";
  }
  bool search = node.empty();
  HostIdentity host = search ? ThisHost() : HostIdentity{};
  InformerSpec nodes{"resourceCheck - nodes", "/api/v1/nodes", "", TrimNode,
                     [m](const nlohmann::json& o) { SetNode(*m, o); },
                     [m](const nlohmann::json& o, const nlohmann::json& n) { UpdateNode(*m, o, n); },
                     [m](const nlohmann::json& o) { DelNode(*m, o); }, nullptr};
  if (search) {
    // The host is copied into the handler, which outlives this call.
    nodes.onListed = [m, host](const ObjectStore& store) { m->nodesListed(FindLocalNode(store, host)); };
  }
  logger::Logger* lp = &logger;
  auto makePods = [m, shared, timing, lp](const std::string& onNode) {
    return std::make_unique<Informer>(
        shared,
        InformerSpec{"resourceCheck - pods", "/api/v1/pods", onNode.empty() ? "" : "spec.nodeName=" + onNode,
                     TrimPod, [m](const nlohmann::json& o) { SetPod(*m, o); },
                     [m](const nlohmann::json& o, const nlohmann::json& n) { UpdatePod(*m, o, n); },
                     [m](const nlohmann::json& o) { DelPod(*m, o); }, nullptr},
        timing, *lp);
  };
  {
    std::lock_guard lk(map->informersLock_);
    map->informers_.push_back(std::make_unique<Informer>(shared, std::move(nodes), timing, logger));
    map->informers_.back()->Start();
    // With a given name no onListed handler is set, so the answer is stored here; otherwise the
    // pod starter would wait out the whole search timeout.
    if (!search) map->searchedNode_ = node;
  }
  map->startPods(makePods, options.nodeSearchTimeout, logger);
  return {map, {}};
}

}  // namespace morvia::k8s
