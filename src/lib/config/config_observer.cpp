#include "lib/config/config_observer.h"

#include <utility>
#include <vector>

namespace morvia::config {

void ConfigObserver::Add(const std::string& name, std::shared_ptr<ConfigApplier> obj) {
  std::lock_guard g(mu_);
  objects_[name] = std::move(obj);
}

void ConfigObserver::Run(const Config& conf) const {
  // Call outside the lock so an object may register others while applying.
  std::vector<std::shared_ptr<ConfigApplier>> objs;
  {
    std::lock_guard g(mu_);
    for (const auto& [name, obj] : objects_) objs.push_back(obj);
  }
  for (const auto& obj : objs) {
    if (obj) obj->ApplyConfig(conf);
  }
}

}  // namespace morvia::config
