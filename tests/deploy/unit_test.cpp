// The systemd unit: read as INI and checked by systemd itself where it exists.
#include <gtest/gtest.h>

#include <sstream>

#include "deploy/deploy_fixture.h"

namespace morvia::deploytest {
namespace {

std::set<std::string> words(const std::string& s) {
  std::set<std::string> out;
  std::istringstream in(s);
  for (std::string w; in >> w;) out.insert(w);
  return out;
}

const fs::path kUnit = DeployDir() / "systemd/morvia-vozi.service";

std::string single(const Ini& ini, const std::string& key) {
  const auto& svc = ini.at("Service");
  auto it = svc.find(key);
  if (it == svc.end()) return {};
  EXPECT_EQ(it->second.size(), 1u) << key;
  return it->second.back();
}

std::map<std::string, std::string> environment(const Ini& ini) {
  std::map<std::string, std::string> env;
  for (const auto& line : ini.at("Service").at("Environment")) {
    for (const auto& w : words(line)) env[w.substr(0, w.find('='))] = w.substr(w.find('=') + 1);
  }
  return env;
}

TEST(SystemdUnit, CapabilitiesRestartAndPaths) {
  const Ini ini = ParseIni(ReadFile(kUnit));
  EXPECT_EQ(words(single(ini, "CapabilityBoundingSet")), AgentCapabilities());
  EXPECT_EQ(words(single(ini, "AmbientCapabilities")), AgentCapabilities());
  EXPECT_EQ(single(ini, "NoNewPrivileges"), "yes");
  EXPECT_EQ(single(ini, "Restart"), "always");
  const std::string restartSec = single(ini, "RestartSec");
  EXPECT_GE(std::stoi(restartSec), 1) << restartSec;
  // Where install.sh and the package put the executable; no argument: the supervisor.
  EXPECT_EQ(single(ini, "ExecStart"), "/usr/sbin/morvia-vozi");
  EXPECT_EQ(ini.at("Install").at("WantedBy").back(), "multi-user.target");
  // Bounded memory, like the DaemonSet's limit.
  EXPECT_EQ(single(ini, "MemoryMax"), "512M");

  const auto env = environment(ini);
  EXPECT_EQ(env.at("MORVIA_NPM_HOME"), "/var/lib/morvia-vozi");
  EXPECT_EQ(env.at("MORVIA_CONFIG_HOME"), "/etc/morvia-vozi");
}

TEST(SystemdUnit, HardeningLeavesTheAgentItsPaths) {
  const Ini ini = ParseIni(ReadFile(kUnit));
  const auto env = environment(ini);
  const auto conf = ActiveSettings(ReadFile(DeployDir() / "conf/morvia.conf"));
  if (single(ini, "ProtectSystem") == "strict" || single(ini, "ProtectSystem") == "full") {
    // Logs, the keepalive socket and the collector's copy of the rules.
    const auto rw = words(single(ini, "ReadWritePaths"));
    for (const std::string& path : {env.at("MORVIA_NPM_HOME"), std::string("/run"),
                                    fs::path(conf.at("tagRuleConfig")).parent_path().string()}) {
      EXPECT_TRUE(rw.count(path)) << path;
    }
  }
  // Other processes' /proc entries, /sys/kernel/debug and raw sockets stay reachable.
  EXPECT_NE(single(ini, "ProtectProc"), "invisible");
  EXPECT_NE(single(ini, "ProcSubset"), "pid");
  EXPECT_NE(single(ini, "PrivateNetwork"), "yes");
  EXPECT_NE(single(ini, "PrivateUsers"), "yes");
  EXPECT_NE(single(ini, "ProtectKernelTunables"), "yes");
  const auto families = words(single(ini, "RestrictAddressFamilies"));
  if (!families.empty()) {
    for (const char* f : {"AF_UNIX", "AF_INET", "AF_INET6", "AF_NETLINK", "AF_PACKET"}) {
      EXPECT_TRUE(families.count(f)) << f;
    }
  }
}

TEST(SystemdUnit, SystemdAcceptsIt) {
  if (!HaveTool("systemd-analyze")) GTEST_SKIP() << "no systemd-analyze here";
  // verify insists on an existing ExecStart, so point it at the built agent.
  ScratchDir dir;
  std::string text = ReadFile(kUnit);
  const std::string from = "ExecStart=/usr/sbin/morvia-vozi";
  text.replace(text.find(from), from.size(), "ExecStart=" + AgentBinary());
  const fs::path unit = dir.Path() / "morvia-vozi.service";
  WriteFile(unit, text);
  auto r = deploytest::Run({"systemd-analyze", "verify", "--man=no", unit.string()});
  EXPECT_EQ(r.status, 0) << r.output;
  // Unknown or malformed settings are only warned about.
  EXPECT_EQ(r.output, "");
}

}  // namespace
}  // namespace morvia::deploytest
