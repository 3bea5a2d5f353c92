// The Kubernetes lookups the scanner needs: pods by UID and containers by id.
#pragma once

#include <optional>
#include <string>

namespace morvia::tagutil {

struct K8sResource {
  std::string Namespace;
  std::string ResourceName;  // pod name or container name
};

class ResourceLookup {
 public:
  virtual ~ResourceLookup() = default;
  virtual std::optional<K8sResource> GetPod(const std::string& uid) const = 0;
  virtual std::optional<K8sResource> GetContainer(const std::string& id) const = 0;
};

// Finds nothing: outside a cluster, or before the cluster index exists.
class NoResources final : public ResourceLookup {
 public:
  std::optional<K8sResource> GetPod(const std::string&) const override { return std::nullopt; }
  std::optional<K8sResource> GetContainer(const std::string&) const override { return std::nullopt; }
};

}  // namespace morvia::tagutil
