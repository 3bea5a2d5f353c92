#include "k8s/resource_map.h"

#include <cstdio>
#include <cstdlib>
#include <functional>

#include "k8s/api_client.h"
#include "k8s/handlers.h"
#include "k8s/in_cluster.h"
#include "k8s/informer.h"
#include "lib/logger/empty_logger.h"

namespace morvia::k8s {

std::size_t IdKeyHash::operator()(const IdKey& k) const noexcept {
  return std::hash<std::string>{}(k.Id) * 31 + k.ResourceType;
}

ResourceMap::~ResourceMap() {
  for (auto& inf : informers_) inf->Stop();
  informers_.clear();
}

ResourceInfoPtr ResourceMap::get(const IdKey& key) const {
  if (!isK8S_) return nullptr;
  std::lock_guard lk(idMapLock_);
  auto it = idMap_.find(key);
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
    std::fflush(stdout);
    std::_Exit(1);
  }
  std::shared_ptr<const ApiClient> shared(std::move(*client));
  InformerTiming timing{options.resyncPeriod, options.retryDelay, options.maxRetryDelay};
  ResourceMap* m = map.get();
  map->informers_.push_back(
      std::make_unique<Informer>(shared,
                                 InformerSpec{"resourceCheck - pods", "/api/v1/pods", TrimPod,
                                              [m](const nlohmann::json& o) { SetPod(*m, o); },
                                              [m](const nlohmann::json& o) { DelPod(*m, o); }},
                                 timing, logger));
  map->informers_.push_back(
      std::make_unique<Informer>(shared,
                                 InformerSpec{"resourceCheck - nodes", "/api/v1/nodes", TrimNode,
                                              [m](const nlohmann::json& o) { SetNode(*m, o); },
                                              [m](const nlohmann::json& o) { DelNode(*m, o); }},
                                 timing, logger));
  for (auto& inf : map->informers_) inf->Start();
  return {map, {}};
}

}  // namespace morvia::k8s
