// The agent's executable: supervisor without arguments, worker with
// "foreground", and a few one-shot commands.
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "agent/build_info.h"
#include "agent/signals.h"
#include "agent/supervisor.h"
#include "agent/version.h"
#include "agent/worker.h"
#include "aws/aws_info.h"
#include "bpf/run_bpf_trace.h"
#include "common/debug_message.h"
#include "common/raw_data.h"
#include "k8s/resource_map.h"
#include "lib/config/conffile/get_config.h"
#include "lib/logger/empty_logger.h"
#include "lib/net/secure/net.h"
#include "lib/util/memory/memory.h"
#include "npm/boot.h"
#include "npm/health.h"
#include "util/tagutil/listing.h"
#include "util/tagutil/tag_rules.h"

namespace {

using namespace morvia;

// What the boot starts in other packages; they live until the process ends.
struct WorkerParts {
  // Set by newResourceMap and read by runBPFMode, so the boot has to call them in that order.
  std::shared_ptr<k8s::ResourceMap> resourceMap;
};

// The hooks hold parts by reference, so it must outlive the returned deps.
npm::BootDeps WorkerBootDeps(WorkerParts& parts, std::shared_ptr<logger::Logger> log) {
  npm::BootDeps deps;
  deps.newResourceMap = [&parts, log]() -> result::Result<bool> {
    auto made = k8s::NewResourceMap(log.get());
    // Stored before the status is looked at, so a map that came with an error still reaches the
    // trace thread.
    parts.resourceMap = made.map;
    if (!made.status) return made.status.error();
    return parts.resourceMap->IsK8S();
  };
  deps.startCloudMap = [log](const std::string& key, const std::string& secret,
                             const std::string& regions) -> result::Status {
    // An empty key selects the instance's own credentials, and only that path returns an error
    // status.
    if (!key.empty()) {
      aws::NewAwsInfo(key, secret, regions, log.get());
      return result::Status::Ok();
    }
    return aws::NewAwsInfoWithoutKey(log.get()).status;
  };
  deps.startDebugChannel = [log](int capacity) { common::DebugInit(log, capacity); };
  deps.sendDebug = [](int code, const std::string& text) {
    (void)common::DebugMessage(code, std::nullopt, text);
  };
  deps.startTagRuleReceiver = [log](const std::string& path) {
    // Detached, so the boot goes on at once. Path and logger are copied because the caller's
    // references may be gone when the thread runs; the stop flag is static for the same reason and
    // stays false.
    std::thread([path, log] {
      static const std::atomic<bool> never{false};
      tagutil::TagRuleReceive(path, *log, never);
    }).detach();
  };
  deps.startRawLogWriter = [] {
    std::thread([] {
      static const std::atomic<bool> never{false};
      common::RawDataProcess(common::RawDataLogSinkChan(), never);
    }).detach();
  };
  deps.runBPFMode = [&parts](std::shared_ptr<util::Env> env, int64_t pcode,
                             std::shared_ptr<logger::Logger> log) {
    // The map is copied when the boot calls this hook, not when the hook is built: a copy taken in
    // WorkerBootDeps would still be null.
    std::thread([env, pcode, log, map = parts.resourceMap] {
      bpf::RunBPFTrace(env, pcode, log, map);
    }).detach();
  };
  deps.startNet = [](std::shared_ptr<logger::Logger> log, const std::string& key,
                     const std::vector<std::string>& servers, const std::string& name) {
    // TLS around the frames, for collectors behind a TLS terminator.
    auto c = conffile::GetConfig();
    secure::TlsSettings tls;
    tls.enabled = c->GetBoolean("net_tls", false);
    tls.caFile = c->GetValueDef("net_tls_ca_file", "");
    tls.serverName = c->GetValueDef("net_tls_server_name", "");
    tls.certFile = c->GetValueDef("net_tls_cert_file", "");
    tls.keyFile = c->GetValueDef("net_tls_key_file", "");
    return secure::StartNet({secure::WithLogger(std::move(log)), secure::WithAccessKey(key),
                             secure::WithServers(servers), secure::WithObjectName(name),
                             secure::WithTls(std::move(tls))});
  };
  return deps;
}

int RunWorkerRole() {
  // One CPU-profile sample per second.
  ::setenv("CPUPROFILE_FREQUENCY", "1", 1);
  // Static storage lets the captureless hook below use it.
  static npm::Health health(npm::DefaultHealthDeps());
  agent::WorkerHooks hooks;
  hooks.isOK = [](logger::Logger& log) { return health.IsOK(log); };
  hooks.boot = [](std::shared_ptr<logger::Logger> log) {
    // Kept until the process ends because the hooks refer to it. The option store returned by the
    // boot is dropped here; the trace thread holds its own share.
    static WorkerParts parts;
    npm::BootNPMAgent(agent::kVersion, agent::kCommitHash, log, WorkerBootDeps(parts, log));
  };
  return agent::RunWorker(hooks);
}

// "-s"/"--scan" and "-p": load the tag rules, then list the host's processes.
int RunScan(bool full) {
  auto config = conffile::GetConfig();
  logger::EmptyLogger log;
  auto rules = tagutil::TagRuleFileCheck(config->GetValue("tagRuleConfig"), 0);
  // Two layers to unwrap: the check may fail, or succeed without rules. Either way loading is
  // skipped and the scan still runs.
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
  // Process-wide settings come before the choice of role, so they hold for each command, and small
  // pages are in force before the supervisor can start other processes.
  MakeNonDumpable();
  (void)morvia::memory::KeepSmallPages();
  morvia::memory::TuneAllocator();
  if (argc < 2) return RunSupervisor(argv[0]);
  // Only the first argument is compared, and exactly; an unknown one falls through to the end and
  // returns 0 without output.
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
