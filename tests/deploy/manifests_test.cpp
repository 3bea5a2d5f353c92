// The Kubernetes manifests, read with a YAML parser and held against what the
// agent reads: its settings, its proc root, its BTF file, its API calls.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>

#include "deploy/deploy_fixture.h"
#include "npm/config_keys.h"
#include "util/tagutil/tag_config.h"

namespace morvia::deploytest {
namespace {

using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

struct Manifests {
  std::vector<YAML::Node> docs;

  Manifests() {
    for (const auto& e : fs::directory_iterator(DeployDir() / "kubernetes")) {
      if (e.path().extension() != ".yaml") continue;
      for (const auto& d : YAML::LoadAllFromFile(e.path().string())) {
        if (d.IsNull()) continue;
        docs.push_back(d);
      }
    }
  }

  YAML::Node Get(const std::string& kind) const {
    YAML::Node found;
    int n = 0;
    for (const auto& d : docs) {
      if (d["kind"].as<std::string>() == kind) {
        found = d;
        ++n;
      }
    }
    EXPECT_EQ(n, 1) << kind;
    return found;
  }
};

const Manifests& manifests() {
  static const Manifests m;
  return m;
}

std::vector<std::string> strings(const YAML::Node& seq) {
  std::vector<std::string> out;
  for (const auto& n : seq) out.push_back(n.as<std::string>());
  return out;
}

YAML::Node podSpec() { return manifests().Get("DaemonSet")["spec"]["template"]["spec"]; }

YAML::Node agentContainer() {
  for (const auto& c : podSpec()["containers"]) {
    if (c["name"].as<std::string>() == "agent") return c;
  }
  ADD_FAILURE() << "no agent container";
  return {};
}

std::string envValue(const YAML::Node& container, const std::string& name) {
  for (const auto& e : container["env"]) {
    if (e["name"].as<std::string>() == name && e["value"]) return e["value"].as<std::string>();
  }
  return {};
}

YAML::Node volume(const std::string& name) {
  for (const auto& v : podSpec()["volumes"]) {
    if (v["name"].as<std::string>() == name) return v;
  }
  return {};
}

// The mount of the container that holds path (longest mount path wins).
YAML::Node mountHolding(const YAML::Node& container, const std::string& path) {
  YAML::Node best;
  size_t bestLen = 0;
  for (const auto& m : container["volumeMounts"]) {
    const auto mp = m["mountPath"].as<std::string>();
    if ((path == mp || path.rfind(mp + "/", 0) == 0) && mp.size() >= bestLen) {
      best.reset(m);
      bestLen = mp.size();
    }
  }
  return best;
}

std::string configMapConf() { return manifests().Get("ConfigMap")["data"]["morvia.conf"].as<std::string>(); }

TEST(Manifests, EveryDocumentHasAKnownKindAndApiVersion) {
  const std::map<std::string, std::string> want{{"Namespace", "v1"},
                                                {"ServiceAccount", "v1"},
                                                {"ClusterRole", "rbac.authorization.k8s.io/v1"},
                                                {"ClusterRoleBinding", "rbac.authorization.k8s.io/v1"},
                                                {"ConfigMap", "v1"},
                                                {"Secret", "v1"},
                                                {"DaemonSet", "apps/v1"}};
  std::set<std::string> seen;
  for (const auto& d : manifests().docs) {
    const auto kind = d["kind"].as<std::string>();
    ASSERT_TRUE(want.count(kind)) << kind;
    EXPECT_EQ(d["apiVersion"].as<std::string>(), want.at(kind)) << kind;
    EXPECT_FALSE(d["metadata"]["name"].as<std::string>().empty());
    if (kind != "Namespace" && kind != "ClusterRole" && kind != "ClusterRoleBinding") {
      EXPECT_EQ(d["metadata"]["namespace"].as<std::string>(), "morvia-vozi") << kind;
    }
    seen.insert(kind);
  }
  EXPECT_EQ(seen.size(), want.size());
}

TEST(Manifests, ClusterRoleReadsPodsAndNodesOnly) {
  const auto rules = manifests().Get("ClusterRole")["rules"];
  std::set<std::tuple<std::string, std::string, std::string>> grants;
  for (const auto& r : rules) {
    EXPECT_FALSE(r["resourceNames"]) << "unexpected resourceNames";
    EXPECT_FALSE(r["nonResourceURLs"]) << "unexpected nonResourceURLs";
    for (const auto& g : strings(r["apiGroups"]))
      for (const auto& res : strings(r["resources"]))
        for (const auto& v : strings(r["verbs"])) grants.emplace(g, res, v);
  }
  std::set<std::tuple<std::string, std::string, std::string>> want;
  for (const char* res : {"pods", "nodes"})
    for (const char* v : {"get", "list", "watch"}) want.emplace("", res, v);
  EXPECT_EQ(grants, want);

  const auto binding = manifests().Get("ClusterRoleBinding");
  const auto sa = manifests().Get("ServiceAccount");
  EXPECT_EQ(binding["roleRef"]["kind"].as<std::string>(), "ClusterRole");
  EXPECT_EQ(binding["roleRef"]["name"].as<std::string>(),
            manifests().Get("ClusterRole")["metadata"]["name"].as<std::string>());
  ASSERT_EQ(binding["subjects"].size(), 1u);
  EXPECT_EQ(binding["subjects"][0]["kind"].as<std::string>(), "ServiceAccount");
  EXPECT_EQ(binding["subjects"][0]["name"].as<std::string>(), sa["metadata"]["name"].as<std::string>());
  EXPECT_EQ(binding["subjects"][0]["namespace"].as<std::string>(),
            sa["metadata"]["namespace"].as<std::string>());
}

TEST(DaemonSet, RunsOnEveryNodeInTheHostNamespaces) {
  const auto ds = manifests().Get("DaemonSet");
  const auto spec = podSpec();
  EXPECT_EQ(spec["serviceAccountName"].as<std::string>(),
            manifests().Get("ServiceAccount")["metadata"]["name"].as<std::string>());
  EXPECT_NE(spec["automountServiceAccountToken"].as<std::string>("true"), "false");
  EXPECT_TRUE(spec["hostPID"].as<bool>());
  EXPECT_TRUE(spec["hostNetwork"].as<bool>());
  EXPECT_EQ(spec["dnsPolicy"].as<std::string>(), "ClusterFirstWithHostNet");
  EXPECT_EQ(ds["spec"]["updateStrategy"]["type"].as<std::string>(), "RollingUpdate");
  bool tolerateAll = false;
  for (const auto& t : spec["tolerations"]) {
    tolerateAll |= t["operator"].as<std::string>() == "Exists" && !t["key"] && !t["effect"];
  }
  EXPECT_TRUE(tolerateAll);
  // The selector picks the pods of the template.
  for (const auto& kv : ds["spec"]["selector"]["matchLabels"]) {
    EXPECT_EQ(ds["spec"]["template"]["metadata"]["labels"][kv.first.as<std::string>()].as<std::string>(),
              kv.second.as<std::string>());
  }
}

TEST(DaemonSet, CapabilitiesInsteadOfPrivileged) {
  const auto sc = agentContainer()["securityContext"];
  EXPECT_FALSE(sc["privileged"].as<bool>(false));
  EXPECT_FALSE(sc["allowPrivilegeEscalation"].as<bool>(true));
  EXPECT_EQ(strings(sc["capabilities"]["drop"]), std::vector<std::string>{"ALL"});
  std::set<std::string> added;
  for (const auto& c : strings(sc["capabilities"]["add"])) added.insert("CAP_" + c);
  EXPECT_EQ(added, AgentCapabilities());
}

TEST(DaemonSet, EveryContainerHasRequestsLimitsAndMountsWithVolumes) {
  std::set<std::string> volumes;
  for (const auto& v : podSpec()["volumes"]) volumes.insert(v["name"].as<std::string>());
  for (const char* list : {"initContainers", "containers"}) {
    for (const auto& c : podSpec()[list]) {
      SCOPED_TRACE(c["name"].as<std::string>());
      for (const char* kind : {"requests", "limits"})
        for (const char* res : {"cpu", "memory"})
          EXPECT_TRUE(c["resources"][kind][res]) << kind << " " << res;
      for (const auto& m : c["volumeMounts"]) {
        EXPECT_TRUE(volumes.count(m["name"].as<std::string>())) << m["name"].as<std::string>();
      }
    }
  }
}

TEST(DaemonSet, MountsMatchThePathsTheAgentReads) {
  const auto c = agentContainer();
  struct Want {
    std::string path;      // as the agent reads it inside the container
    std::string hostPath;  // what it must be on the node
  };
  const auto* btf = npm::FindConfigKey("btfFilePath");
  ASSERT_NE(btf, nullptr);
  // In a cluster the worker reads the node's processes below /rootfs/proc.
  EXPECT_EQ(envValue(c, "HOST_PROC"), "/rootfs/proc");
  for (const Want& w :
       {Want{"/rootfs/proc", "/proc"}, Want{std::string(btf->def), std::string(btf->def)},
        Want{"/sys/kernel/debug", "/sys/kernel/debug"}, Want{"/etc/os-release", "/etc/os-release"}}) {
    SCOPED_TRACE(w.path);
    const auto m = mountHolding(c, w.path);
    ASSERT_TRUE(m) << "not mounted";
    EXPECT_TRUE(m["readOnly"].as<bool>(false));
    const auto v = volume(m["name"].as<std::string>());
    ASSERT_TRUE(v["hostPath"]);
    const auto mp = m["mountPath"].as<std::string>();
    EXPECT_EQ(v["hostPath"]["path"].as<std::string>() + w.path.substr(mp.size()), w.hostPath);
  }
}

TEST(DaemonSet, HomeAndRulesAreWritableAndTheConfigurationComesFromTheConfigMap) {
  const auto c = agentContainer();
  const auto cfgHome = envValue(c, "MORVIA_CONFIG_HOME");
  const auto cfgMount = mountHolding(c, cfgHome + "/morvia.conf");
  ASSERT_TRUE(cfgMount);
  EXPECT_EQ(volume(cfgMount["name"].as<std::string>())["configMap"]["name"].as<std::string>(),
            manifests().Get("ConfigMap")["metadata"]["name"].as<std::string>());

  // Logs, dumps, the keepalive socket and the collector's copy of the rules are written.
  const auto settings = ActiveSettings(configMapConf());
  for (const std::string& path :
       {envValue(c, "MORVIA_NPM_HOME") + "/logs", std::string("/var/run/morvia_vozi.sock"),
        settings.at("tagRuleConfig") + ".server"}) {
    SCOPED_TRACE(path);
    std::string p = path.rfind("/var/run/", 0) == 0 ? "/run/" + path.substr(9) : path;
    const auto m = mountHolding(c, p);
    ASSERT_TRUE(m) << "on the read-only root file system";
    EXPECT_FALSE(m["readOnly"].as<bool>(false));
  }
  EXPECT_EQ(envValue(c, "MORVIA_HOME"), envValue(c, "MORVIA_NPM_HOME"));
}

TEST(DaemonSet, PassesItsNodeNameSoTheAgentWatchesOnlyThatNodesPods) {
  int found = 0;
  for (const auto& e : agentContainer()["env"]) {
    if (e["name"].as<std::string>() != "NODE_NAME") continue;
    ++found;
    EXPECT_FALSE(e["value"]) << "a fixed node name";
    EXPECT_EQ(e["valueFrom"]["fieldRef"]["fieldPath"].as<std::string>(""), "spec.nodeName");
  }
  EXPECT_EQ(found, 1);
}

TEST(DaemonSet, AccessKeyComesOnlyFromTheSecret) {
  const auto secret = manifests().Get("Secret");
  int fromSecret = 0;
  for (const auto& e : agentContainer()["env"]) {
    if (e["name"].as<std::string>() != "accesskey") continue;
    EXPECT_FALSE(e["value"]) << "access key written into the manifest";
    const auto ref = e["valueFrom"]["secretKeyRef"];
    ASSERT_TRUE(ref);
    EXPECT_EQ(ref["name"].as<std::string>(), secret["metadata"]["name"].as<std::string>());
    EXPECT_TRUE(secret["stringData"][ref["key"].as<std::string>()]);
    ++fromSecret;
  }
  EXPECT_EQ(fromSecret, 1);
  // The template holds a placeholder, never a key.
  EXPECT_FALSE(secret["data"]);
  for (const auto& kv : secret["stringData"]) EXPECT_EQ(kv.second.as<std::string>(), "");

  const auto cm = manifests().Get("ConfigMap");
  for (const auto& kv : cm["data"]) {
    EXPECT_EQ(ActiveSettings(kv.second.as<std::string>()).count("accesskey"), 0u)
        << kv.first.as<std::string>();
  }
  EXPECT_EQ(CommentedSettings(configMapConf()).count("accesskey"), 0u);
}

TEST(ConfigMap, SettingsAreKeysTheAgentReadsAndRulesMatchTheExample) {
  EXPECT_THAT(UnknownKeys(configMapConf()), IsEmpty());
  const auto settings = ActiveSettings(configMapConf());
  EXPECT_EQ(settings.count("morvia.server.host"), 1u);
  auto inMap =
      tagutil::ParseTagConfig(manifests().Get("ConfigMap")["data"]["tagrule.yaml"].as<std::string>());
  auto example = tagutil::ParseTagConfig(ReadFile(DeployDir() / "conf/tagrule.yaml"));
  ASSERT_TRUE(inMap) << inMap.error().message;
  ASSERT_TRUE(example) << example.error().message;
  EXPECT_EQ(*inMap, *example);
}

}  // namespace
}  // namespace morvia::deploytest
