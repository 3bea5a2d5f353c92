// Turns the configuration into a running worker: checks the settings,
// builds the server list and the option store, starts the background tasks
// and the secure session, checks the kernel and starts the harvest.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/config/config.h"
#include "lib/logger/logger.h"
#include "lib/util/result/result.h"
#include "util/env.h"

namespace morvia::npm {

// The parts the boot starts that live in other packages; each may be left
// empty, and the boot then skips that step.
struct BootDeps {
  std::shared_ptr<config::Config> config;  // empty: the process-wide configuration
  // In-cluster flag of the Kubernetes resource map, or its error outside one.
  std::function<result::Result<bool>()> newResourceMap;
  std::function<void(int code, const std::string& text)> sendDebug;
  std::function<void(int capacity)> startDebugChannel;
  std::function<void(const std::string& ruleFile)> startTagRuleReceiver;
  std::function<void()> startRawLogWriter;
  // Explicit keys and regions, or all empty for the instance's own credentials.
  std::function<result::Status(const std::string& key, const std::string& secret, const std::string& regions)>
      startCloudMap;
  // Returns once the first connection to a collector is up.
  std::function<result::Status(std::shared_ptr<logger::Logger>, const std::string& accessKey,
                               const std::vector<std::string>& servers, const std::string& objectName)>
      startNet;
  std::function<void(std::shared_ptr<util::Env>, int64_t pcode, std::shared_ptr<logger::Logger>)> runBPFMode;
  std::function<std::string()> procVersionPath = [] { return "/proc/version"; };
  std::function<std::string()> osReleasePath = [] { return "/etc/os-release"; };
};

// "host:port" for every "/"-separated piece of the host setting.
std::vector<std::string> ServerList(const std::string& hosts, int32_t port);

// Fills the integer, text and boolean options of the store from the configuration.
void FillOptions(util::Env& env, const config::Config& c, const std::string& version);

// The boot; returns the option store, or null when it gave up early.
std::shared_ptr<util::Env> BootNPMAgent(const std::string& version, const std::string& commitHash,
                                        std::shared_ptr<logger::Logger> log, const BootDeps& deps);

}  // namespace morvia::npm
