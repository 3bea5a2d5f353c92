// The agent's executable: supervisor without arguments, worker with
// "foreground", and a few one-shot commands.
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "agent/build_info.h"
#include "agent/supervisor.h"
#include "agent/version.h"
#include "agent/worker.h"
#include "lib/config/conffile/get_config.h"
#include "lib/logger/empty_logger.h"
#include "lib/net/secure/net.h"
#include "npm/boot.h"
#include "npm/health.h"
#include "util/tagutil/listing.h"
#include "util/tagutil/tag_rules.h"

namespace {

using namespace morvia;

npm::BootDeps WorkerBootDeps() {
  npm::BootDeps deps;
  deps.startNet = [](std::shared_ptr<logger::Logger> log, const std::string& key,
                     const std::vector<std::string>& servers, const std::string& name) {
    return secure::StartNet({secure::WithLogger(std::move(log)), secure::WithAccessKey(key),
                             secure::WithServers(servers), secure::WithObjectName(name)});
  };
  return deps;
}

int RunWorkerRole() {
  // One CPU-profile sample per second.
  ::setenv("CPUPROFILE_FREQUENCY", "1", 1);
  static npm::Health health(npm::DefaultHealthDeps());
  agent::WorkerHooks hooks;
  hooks.isOK = [](logger::Logger& log) { return health.IsOK(log); };
  hooks.boot = [](std::shared_ptr<logger::Logger> log) {
    npm::BootNPMAgent(agent::kVersion, agent::kCommitHash, std::move(log), WorkerBootDeps());
  };
  return agent::RunWorker(hooks);
}

// "-s"/"--scan" and "-p": load the tag rules, then list the host's processes.
int RunScan(bool full) {
  auto config = conffile::GetConfig();
  logger::EmptyLogger log;
  auto rules = tagutil::TagRuleFileCheck(config->GetValue("tagRuleConfig"), 0);
  if (rules && rules->has_value()) tagutil::TagRuleLoad(**rules, {}, log);
  if (full) {
    tagutil::ProcessAllScan();
  } else {
    tagutil::ProcessSimpleAllScan();
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace morvia::agent;
  if (argc < 2) return RunSupervisor(argv[0]);
  const std::string arg = argv[1];
  if (arg == "foreground") return RunWorkerRole();
  if (arg == "-v" || arg == "--verion") {
    PrintVersion(std::cout, kVersion, kCommitHash);
    return 0;
  }
  if (arg == "-h" || arg == "--help") {
    std::cout << kHelpText;
    return 0;
  }
  if (arg == "-s" || arg == "--scan") return RunScan(true);
  if (arg == "-p") return RunScan(false);
  return 0;
}
