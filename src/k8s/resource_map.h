// Index of the cluster's pods, their containers and its nodes, fed by the
// Kubernetes API's list and watch notifications. Outside a cluster every
// operation finds nothing and changes nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "lib/logger/logger.h"
#include "lib/util/result/result.h"

namespace morvia::k8s {

inline constexpr uint8_t kResourcePod = 2;        // Id is the pod UID
inline constexpr uint8_t kResourceContainer = 3;  // Id is the container id without its runtime prefix

struct IdKey {
  std::string Id;
  uint8_t ResourceType = 0;
  bool operator==(const IdKey&) const = default;
};

struct IdKeyHash {
  std::size_t operator()(const IdKey& k) const noexcept;
};

// Never changed once made; callers may keep it.
struct ResourceInfo {
  std::string Namespace;
  std::string ResourceName;  // pod name or container name
};
using ResourceInfoPtr = std::shared_ptr<const ResourceInfo>;

// Node internal IP -> node name.
using NodeList = std::map<std::string, std::string>;

struct ResourceMapOptions {
  std::string serviceAccountDir = "/var/run/secrets/kubernetes.io/serviceaccount";
  // The informers replay their stores to the handlers at this period.
  std::chrono::milliseconds resyncPeriod{10000};
  // First wait after a failed list or watch (jittered); doubles up to maxRetryDelay.
  std::chrono::milliseconds retryDelay{1000};
  std::chrono::milliseconds maxRetryDelay{30000};
  // Watches last between this and twice this.
  std::chrono::seconds watchTimeout{300};
  // This host's node; empty takes NODE_NAME from the environment, and
  // without it the node whose addresses or name are this host's.
  std::string nodeName;
  // How long the pod watch waits for the node list to find this host's node.
  std::chrono::milliseconds nodeSearchTimeout{60000};
};

class Informer;
class ResourceMap;

struct NewResourceMapResult {
  std::shared_ptr<ResourceMap> map;  // never null
  result::Status status;             // the in-cluster configuration error outside a cluster
};

// Detects the cluster from the pod's service account and the service address
// in the environment, and starts the node informer and the informer of this
// node's pods (of every node's when this node cannot be known). When the API
// client cannot be made it prints "Error creating Kubernetes client: <error>"
// and ends the process with status 1. `log` (may be null) must outlive the map.
NewResourceMapResult NewResourceMap(logger::Logger* log = nullptr, const ResourceMapOptions& options = {});

class ResourceMap {
 public:
  // A map that is not Kubernetes: lookups find nothing.
  ResourceMap() = default;
  ~ResourceMap();  // stops the informers
  ResourceMap(const ResourceMap&) = delete;
  ResourceMap& operator=(const ResourceMap&) = delete;

  bool IsK8S() const { return isK8S_; }
  ResourceInfoPtr GetPod(const std::string& podUid) const;
  ResourceInfoPtr GetContainer(const std::string& containerId) const;
  // A copy of the node index, or nothing outside a cluster.
  std::optional<NodeList> GetNodeList() const;
  // The node whose pods are watched; empty while not known or when every
  // node's pods are.
  std::string LocalNode() const;

  void SetIdMap(const IdKey& key, ResourceInfo info);
  void DelIdMap(const IdKey& key);
  void SetNodeIp(const std::string& ip, const std::string& name);
  void DelNodeIp(const std::string& ip);

 private:
  friend NewResourceMapResult NewResourceMap(logger::Logger*, const ResourceMapOptions&);
  ResourceInfoPtr get(const IdKey& key) const;
  void nodesListed(const std::string& match);
  // Waits (on its own thread) for the node search, then starts the pod informer.
  void startPods(std::function<std::unique_ptr<Informer>(const std::string&)> make,
                 std::chrono::milliseconds searchTimeout, logger::Logger& log);

  bool isK8S_ = false;
  mutable std::mutex idMapLock_;
  std::unordered_map<IdKey, ResourceInfoPtr, IdKeyHash> idMap_;
  mutable std::mutex nodeIpMapLock_;
  NodeList nodeIpMap_;
  // Guards the informers, which the pod starter adds to, and the node search.
  mutable std::mutex informersLock_;
  std::condition_variable nodesListedCv_;
  bool stopping_ = false;
  std::optional<std::string> searchedNode_;  // after the first node list: the match, or empty
  std::string localNode_;
  std::thread podStarter_;
  std::vector<std::unique_ptr<Informer>> informers_;
};

}  // namespace morvia::k8s
