// A registry of objects that take the configuration after each reload.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "lib/config/config.h"

namespace morvia::config {

class ConfigApplier {
 public:
  virtual ~ConfigApplier() = default;
  virtual void ApplyConfig(const Config& conf) = 0;
};

class ConfigObserver {
 public:
  // A second Add under the same name replaces the first.
  void Add(const std::string& name, std::shared_ptr<ConfigApplier> obj);
  // Calls ApplyConfig of every registered object, in no particular order.
  void Run(const Config& conf) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<ConfigApplier>> objects_;
};

}  // namespace morvia::config
