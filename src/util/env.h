// The worker's runtime option store: filled once by the boot, then only read
// by the collection tasks (its maps are not locked).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "lib/config/config.h"
#include "lib/logger/logger.h"
#include "traceroute/trace_opt.h"

namespace morvia::util {

// The trace settings, read afresh from the configuration, and the store's logger.
struct TraceSettings {
  traceroute::TraceOpt opt;
  logger::Logger* logger = nullptr;
};

class Env {
 public:
  Env(bool k8s, std::string publicIP, std::shared_ptr<const config::Config> config);

  // Lookups of keys never stored give 0, "" or false.
  int32_t GetIntOption(const std::string& key) const;
  std::string GetStringOption(const std::string& key) const;
  bool GetBoolOption(const std::string& key) const;
  void SetIntOption(const std::string& key, int32_t v) { intOption_[key] = v; }
  void SetStringOption(const std::string& key, std::string v) { stringOption_[key] = std::move(v); }
  void SetBoolOption(const std::string& key, bool v) { boolOption_[key] = v; }

  bool GetIsK8S() const { return k8s_; }
  void SetK8S(bool v) { k8s_ = v; }
  const std::string& GetHostName() const { return hostName_; }
  // Reads the host name from the system again.
  void SetHostName();
  const std::string& GetPublicIP() const { return publicIP_; }
  void SetPublicIP(std::string v) { publicIP_ = std::move(v); }
  const std::string& GetNpmHome() const { return npmHome_; }
  void SetNpmHome(std::string v) { npmHome_ = std::move(v); }
  logger::Logger* GetLogger() const { return logger_.get(); }
  void SetLogger(std::shared_ptr<logger::Logger> log) { logger_ = std::move(log); }
  const config::Config& GetConfig() const { return *config_; }
  TraceSettings GetTraceOpt() const;

 private:
  bool k8s_;
  std::string hostName_;
  std::string publicIP_;
  std::map<std::string, int32_t> intOption_;
  std::map<std::string, std::string> stringOption_;
  std::map<std::string, bool> boolOption_;
  std::string npmHome_;
  std::shared_ptr<const config::Config> config_;
  std::shared_ptr<logger::Logger> logger_;
};

// The host name the operating system reports, or "" when it cannot be read.
std::string OsHostName();

// Harvest interval in seconds for an `intervalOption` value.
int32_t IntervalTime(int32_t intervalOption);

}  // namespace morvia::util
