/*
 * Runs the worker's start-up as one fixed sequence on the calling thread, reaching other packages
 * only through the hooks in BootDeps. Settings become a server list and an option store, and the
 * later steps read both. Long-running work is started by hooks, while the collector connection is
 * waited for in place, so the kernel check and the harvest come after it. Progress is published in
 * the shared run state along the way. Missing credentials end the boot early; most later failures
 * are logged or ignored and the sequence goes on.
 */
#include "npm/boot.h"

#include <cstdlib>
#include <exception>

#include "lib/config/conffile/get_config.h"
#include "lib/util/crypto/access_key.h"
#include "lib/util/dateutil/server_time.h"
#include "npm/config_keys.h"
#include "npm/mode_check.h"
#include "npm/operator_endpoint.h"
#include "npm/run_state.h"
#include "util/procinfo/proc_fs.h"

namespace morvia::npm {

// With port 6600, "a/b" gives "a:6600" and "b:6600". Empty pieces are kept: "a/" also gives
// ":6600", and an empty setting would give that alone, which the boot rules out beforehand.
std::vector<std::string> ServerList(const std::string& hosts, int32_t port) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t at = hosts.find('/', start);
    // For the last piece at is npos, and substr cuts the oversized length at the end of the
    // string.
    out.push_back(hosts.substr(start, at - start) + ":" + std::to_string(port));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  return out;
}

void FillOptions(util::Env& env, const config::Config& c, const std::string& version) {
  for (const auto& k : ConfigKeys()) {
    // Keys of another use are skipped here. std::stoi runs even when the key is configured, so the
    // default of an IntOption key must be a number, or this throws.
    if (k.use == KeyUse::IntOption)
      env.SetIntOption(std::string(k.key), c.GetInt(std::string(k.key), std::stoi(std::string(k.def))));
  }
  env.SetIntOption("intervalTime", util::IntervalTime(c.GetInt("intervalOption", 6)));
  env.SetStringOption("foldVer", "Linux_" + version);
  env.SetStringOption("ipMappingTable", c.GetValueDef("ipMappingTable", ""));
  env.SetStringOption("portList", c.GetValueDef("portList", "*"));
  env.SetStringOption("tagRuleConfig", c.GetValueDef("tagRuleConfig", ""));
  env.SetStringOption("btfFilePath", c.GetValueDef("btfFilePath", "/sys/kernel/btf/vmlinux"));
  env.SetStringOption("probeAttach", c.GetValueDef("probeAttach", "auto"));
  env.SetBoolOption("tcpTrace", c.GetBoolean("tcpTrace", true));
  env.SetBoolOption("udpTrace", c.GetBoolean("udpTrace", true));
  env.SetBoolOption("excludeHostLocal", c.GetBoolean("excludeHostLocal", false));
}

std::shared_ptr<util::Env> BootNPMAgent(const std::string& version, const std::string& commitHash,
                                        std::shared_ptr<logger::Logger> log, const BootDeps& deps) {
  auto& run = GetRunState();
  // Named so that it lasts until the function returns, by the early exit too; a temporary would
  // end with this statement.
  const BootUnderWay booting(run, dateutil::SystemNow());
  std::shared_ptr<config::Config> cfg = deps.config;
  if (!cfg) cfg = conffile::GetConfig();
  const config::Config& c = *cfg;

  // First, so a worker that waits for its collector or gives up on its
  // settings still answers its health checks.
  SetBuildInfo(version, commitHash, "", "");
  if (const std::string addr = c.GetValueDef("metricsAddress", ""); !addr.empty()) {
    // Static, so the endpoint outlives the boot, also one that gives up below, and a second call
    // does not start another.
    static std::unique_ptr<OperatorEndpoint> endpoint;
    if (!endpoint) endpoint = StartOperatorEndpoint(addr, *log);
  }

  const std::string accessKey = c.GetValue("accesskey");
  const std::string hosts = c.GetValue("morvia.server.host");
  if (accessKey.empty() || hosts.empty()) {
    // The access key is a credential: show only whether it is set.
    log->Printf("Main", "Config Error - accessKey : %s, morvia.server.host : %s",
                accessKey.empty() ? "" : "(set)", hosts);
    return nullptr;
  }
  const auto servers = ServerList(hosts, c.GetInt("net_udp_port", 6600));

  const std::string publicIP = c.GetValueDef("publicIP", "");
  bool k8s = false;
  if (deps.newResourceMap) {
    auto rm = deps.newResourceMap();
    // This tests whether the lookup worked, not its answer: a successful result holding false also
    // leaves k8s false. An error is logged and the boot goes on as outside a cluster.
    if (!rm) {
      log->Println("Main - no k8s", rm.error().message);
    } else {
      k8s = *rm;
    }
  }
  auto env = std::make_shared<util::Env>(k8s, publicIP, cfg);
  const char* npmHome = std::getenv("MORVIA_NPM_HOME");
  // A std::string must not be built from a null pointer, which getenv returns for an unset
  // variable.
  env->SetNpmHome(npmHome ? npmHome : "");
  FillOptions(*env, c, version);
  const std::string awsKey = c.GetValueDef("awsAccessKey", "");
  const std::string awsSecret = c.GetValueDef("awsSecretKey", "");
  const std::string awsRegions = c.GetValueDef("awsRegions", "");

  if (k8s) {
    log->Println("Main - k8s", "k8s");
    procinfo::SetHostProc("/rootfs/proc");
    if (deps.sendDebug) deps.sendDebug(104, "k8s");
  } else {
    log->Println("Main - non k8s", "non k8s");
    procinfo::SetHostProc("/proc");
  }

  int64_t pcode = 0;
  try {
    pcode = crypto::Parse(accessKey).pcode;
  } catch (const std::exception&) {
    // A key that does not decode leaves the project code 0; the session refuses to connect.
  }

  if (c.GetBoolean("debugLogsink", false) && deps.startDebugChannel) {
    deps.startDebugChannel(c.GetInt("debugLogChannelLength", 1000));
  }
  log->Printf("Main - Init Message", "Run NPM HostName : %s, Version : %s, Hash : %s", env->GetHostName(),
              version, commitHash);
  if (deps.sendDebug) {
    deps.sendDebug(100, "Run NPM HostName : " + env->GetHostName() + ", Version : " + version +
                            ", Hash : " + commitHash);
  }
  if (deps.startTagRuleReceiver) deps.startTagRuleReceiver(env->GetStringOption("tagRuleConfig"));
  if (deps.startRawLogWriter) deps.startRawLogWriter();

  if (c.GetInt("awsInfoEnable", 1) == 1 && deps.startCloudMap) {
    // All three values are needed; with one missing, the others are ignored and the instance's own
    // credentials are tried.
    if (!awsKey.empty() && !awsSecret.empty() && !awsRegions.empty()) {
      (void)deps.startCloudMap(awsKey, awsSecret, awsRegions);
    } else if (auto st = deps.startCloudMap("", "", ""); !st) {
      log->Println("Main - Aws Info Check", st.error().message);
    }
  }

  if (deps.startNet) {
    // Blocks until the first collector connection: as long as it takes.
    run.waitingForCollector = true;
    (void)deps.startNet(log, accessKey, servers, env->GetHostName());
    // Lowered whatever status startNet returned, so the flag is up only during that call.
    run.waitingForCollector = false;
  }

  // Unlike the other hooks these two are called unchecked: they have defaults, and emptying one
  // would make the call throw.
  ModeCheckFiles files{deps.procVersionPath(), deps.osReleasePath()};
  auto [mode, kernel] = NPMModeCheck(*log, c.GetInt("run_mode", 0), files);
  env->SetStringOption("kernel", kernel);
  SetBuildInfo(version, commitHash, kernel, RunModeName(mode));
  // Set before runBPFMode hands the store to the harvest.
  env->SetLogger(log);
  // In another mode no harvest starts and isRun is left alone, yet the store is still returned: a
  // non-null result does not mean that data is collected.
  if (mode == 1) {
    log->Println("Main - Run Mode", "eBPF MOD OK.");
    if (deps.runBPFMode) deps.runBPFMode(env, pcode, log);
    run.runDate = dateutil::SystemNow();
    run.isRun = true;
  } else {
    log->Println("Main - Run Mode", "The kernel does not support eBPF");
  }
  return env;
}

}  // namespace morvia::npm
