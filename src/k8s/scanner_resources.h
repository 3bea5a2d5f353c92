// The process scanner's view of the resource map.
#pragma once

#include <memory>

#include "k8s/resource_map.h"
#include "util/tagutil/resources.h"

namespace morvia::k8s {

// Adapts ResourceMap lookups to the interface tagutil expects. It shares ownership of the map,
// which keeps the informers running for as long as this object lives; a null map is allowed and
// finds nothing.
class ScannerResources final : public tagutil::ResourceLookup {
 public:
  explicit ScannerResources(std::shared_ptr<const ResourceMap> map) : map_(std::move(map)) {}

  std::optional<tagutil::K8sResource> GetPod(const std::string& uid) const override {
    return convert(map_ ? map_->GetPod(uid) : nullptr);
  }
  std::optional<tagutil::K8sResource> GetContainer(const std::string& id) const override {
    return convert(map_ ? map_->GetContainer(id) : nullptr);
  }

 private:
  // Copies both strings, so the result does not depend on the index entry.
  static std::optional<tagutil::K8sResource> convert(const ResourceInfoPtr& info) {
    if (!info) return std::nullopt;
    return tagutil::K8sResource{info->Namespace, info->ResourceName};
  }
  std::shared_ptr<const ResourceMap> map_;
};

}  // namespace morvia::k8s
