// The Kubernetes manifests, read with a YAML parser and held against what the
// agent reads: its settings, its proc root, its BTF file, its API calls.
#include "deploy/manifests.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "deploy/deploy_fixture.h"
#include "npm/config_keys.h"
#include "util/tagutil/tag_config.h"

namespace morvia::deploytest {
namespace {

using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Works in both directions: an unlisted kind stops the test, and a listed kind that no document
// has makes the final count too small. Since seen holds only listed kinds, equal sizes mean equal
// sets.
TEST(Manifests, EveryDocumentHasAKnownKindAndApiVersion) {
  const std::map<std::string, std::string> want{{"Namespace", "v1"},
                                                {"ServiceAccount", "v1"},
                                                {"ClusterRole", "rbac.authorization.k8s.io/v1"},
                                                {"ClusterRoleBinding", "rbac.authorization.k8s.io/v1"},
                                                {"ConfigMap", "v1"},
                                                {"Secret", "v1"},
                                                {"DaemonSet", "apps/v1"}};
  std::set<std::string> seen;
  for (const auto& d : LoadedManifests().docs) {
    const auto kind = d["kind"].as<std::string>();
    ASSERT_TRUE(want.count(kind)) << kind;
    EXPECT_EQ(d["apiVersion"].as<std::string>(), want.at(kind)) << kind;
    EXPECT_FALSE(d["metadata"]["name"].as<std::string>().empty());
    // These three kinds are cluster-scoped in Kubernetes and carry no namespace; the others have
    // to name theirs.
    if (kind != "Namespace" && kind != "ClusterRole" && kind != "ClusterRoleBinding") {
      EXPECT_EQ(d["metadata"]["namespace"].as<std::string>(), "morvia-vozi") << kind;
    }
    seen.insert(kind);
  }
  EXPECT_EQ(seen.size(), want.size());
}

TEST(Manifests, ClusterRoleReadsPodsAndNodesOnly) {
  const auto rules = LoadedManifests().Get("ClusterRole")["rules"];
  // Each rule is expanded into (group, resource, verb) triples, so it does not matter how the
  // manifest splits its rules. Two resources with three verbs give six triples, and an extra verb
  // or a "*" adds a triple that want lacks.
  std::set<std::tuple<std::string, std::string, std::string>> grants;
  for (const auto& r : rules) {
    // Neither field shows up in the triples: resourceNames would narrow a grant and
    // nonResourceURLs would add one, so both have to be absent for the comparison to tell the
    // whole story.
    EXPECT_FALSE(r["resourceNames"]) << "unexpected resourceNames";
    EXPECT_FALSE(r["nonResourceURLs"]) << "unexpected nonResourceURLs";
    for (const auto& g : Strings(r["apiGroups"]))
      for (const auto& res : Strings(r["resources"]))
        for (const auto& v : Strings(r["verbs"])) grants.emplace(g, res, v);
  }
  std::set<std::tuple<std::string, std::string, std::string>> want;
  // The empty group name is the core API group, where pods and nodes live.
  for (const char* res : {"pods", "nodes"})
    for (const char* v : {"get", "list", "watch"}) want.emplace("", res, v);
  EXPECT_EQ(grants, want);

  // The grant reaches the agent through a chain of names: the binding points to the role and to
  // the service account, and the DaemonSet test checks that the pod runs under that same account.
  const auto binding = LoadedManifests().Get("ClusterRoleBinding");
  const auto sa = LoadedManifests().Get("ServiceAccount");
  EXPECT_EQ(binding["roleRef"]["kind"].as<std::string>(), "ClusterRole");
  EXPECT_EQ(binding["roleRef"]["name"].as<std::string>(),
            LoadedManifests().Get("ClusterRole")["metadata"]["name"].as<std::string>());
  ASSERT_EQ(binding["subjects"].size(), 1u);
  EXPECT_EQ(binding["subjects"][0]["kind"].as<std::string>(), "ServiceAccount");
  EXPECT_EQ(binding["subjects"][0]["name"].as<std::string>(), sa["metadata"]["name"].as<std::string>());
  EXPECT_EQ(binding["subjects"][0]["namespace"].as<std::string>(),
            sa["metadata"]["namespace"].as<std::string>());
}

TEST(DaemonSet, RunsOnEveryNodeInTheHostNamespaces) {
  const auto ds = LoadedManifests().Get("DaemonSet");
  const auto spec = PodSpec();
  EXPECT_EQ(spec["serviceAccountName"].as<std::string>(),
            LoadedManifests().Get("ServiceAccount")["metadata"]["name"].as<std::string>());
  // Kubernetes mounts the token when the field is absent, hence the fallback "true". Only an
  // explicit false fails, because the pod would then have no credentials for the API.
  EXPECT_NE(spec["automountServiceAccountToken"].as<std::string>("true"), "false");
  EXPECT_TRUE(spec["hostPID"].as<bool>());
  EXPECT_TRUE(spec["hostNetwork"].as<bool>());
  // With hostNetwork, the plain ClusterFirst policy falls back to the node's resolver, and names
  // of cluster services would not resolve.
  EXPECT_EQ(spec["dnsPolicy"].as<std::string>(), "ClusterFirstWithHostNet");
  EXPECT_EQ(ds["spec"]["updateStrategy"]["type"].as<std::string>(), "RollingUpdate");
  bool tolerateAll = false;
  for (const auto& t : spec["tolerations"]) {
    // Exists without a key and without an effect matches every taint. An entry limited to
    // NoSchedule, say, still has an effect and does not count.
    tolerateAll |= t["operator"].as<std::string>() == "Exists" && !t["key"] && !t["effect"];
  }
  EXPECT_TRUE(tolerateAll);
  // The selector picks the pods of the template.
  for (const auto& kv : ds["spec"]["selector"]["matchLabels"]) {
    // Goes from the selector to the labels, so the template may carry further labels that the
    // selector does not mention.
    EXPECT_EQ(ds["spec"]["template"]["metadata"]["labels"][kv.first.as<std::string>()].as<std::string>(),
              kv.second.as<std::string>());
  }
}

TEST(DaemonSet, CapabilitiesInsteadOfPrivileged) {
  const auto sc = AgentContainer()["securityContext"];
  EXPECT_FALSE(sc["privileged"].as<bool>(false));
  // The fallback is true, so leaving the field out fails too; the manifest has to switch
  // escalation off explicitly.
  EXPECT_FALSE(sc["allowPrivilegeEscalation"].as<bool>(true));
  EXPECT_EQ(Strings(sc["capabilities"]["drop"]), std::vector<std::string>{"ALL"});
  std::set<std::string> added;
  // Manifests write capabilities without the prefix, so NET_RAW becomes CAP_NET_RAW before the
  // comparison. The sets must be equal: a missing capability fails just as a surplus one does.
  for (const auto& c : Strings(sc["capabilities"]["add"])) added.insert("CAP_" + c);
  EXPECT_EQ(added, AgentCapabilities());
}

TEST(DaemonSet, EveryContainerHasRequestsLimitsAndMountsWithVolumes) {
  std::set<std::string> volumes;
  // Collected first, because the API server rejects a pod whose mount names a volume that the pod
  // does not define.
  for (const auto& v : PodSpec()["volumes"]) volumes.insert(v["name"].as<std::string>());
  for (const char* list : {"initContainers", "containers"}) {
    // A pod without initContainers gives an empty loop here, not an error.
    for (const auto& c : PodSpec()[list]) {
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
  const auto c = AgentContainer();
  struct Want {
    std::string path;      // as the agent reads it inside the container
    std::string hostPath;  // what it must be on the node
  };
  // The BTF path is taken from the agent's own default, so changing that default fails this test
  // until the manifest mounts the new path.
  const auto* btf = npm::FindConfigKey("btfFilePath");
  ASSERT_NE(btf, nullptr);
  // In a cluster the worker reads the node's processes below /rootfs/proc.
  EXPECT_EQ(EnvValue(c, "HOST_PROC"), "/rootfs/proc");
  for (const Want& w :
       {Want{"/rootfs/proc", "/proc"}, Want{std::string(btf->def), std::string(btf->def)},
        Want{"/sys/kernel/debug", "/sys/kernel/debug"}, Want{"/etc/os-release", "/etc/os-release"}}) {
    SCOPED_TRACE(w.path);
    const auto m = MountHolding(c, w.path);
    ASSERT_TRUE(m) << "not mounted";
    // An absent readOnly means a writable mount in Kubernetes, so the manifest has to state it.
    EXPECT_TRUE(m["readOnly"].as<bool>(false));
    const auto v = Volume(m["name"].as<std::string>());
    ASSERT_TRUE(v["hostPath"]);
    const auto mp = m["mountPath"].as<std::string>();
    // Translates the container path back to the node: the part below the mount point is appended
    // to the volume's host path. With /sys/kernel mounted from /sys/kernel, "/sys/kernel/debug"
    // loses its first 11 characters, and "/sys/kernel" + "/debug" gives the expected path. When
    // the mount point is the path itself, nothing is appended.
    EXPECT_EQ(v["hostPath"]["path"].as<std::string>() + w.path.substr(mp.size()), w.hostPath);
  }
}

TEST(DaemonSet, HomeAndRulesAreWritableAndTheConfigurationComesFromTheConfigMap) {
  const auto c = AgentContainer();
  const auto cfgHome = EnvValue(c, "MORVIA_CONFIG_HOME");
  // Looks up the file, not the directory, so a mount of the whole directory and a mount of the
  // single file are both accepted.
  const auto cfgMount = MountHolding(c, cfgHome + "/morvia.conf");
  ASSERT_TRUE(cfgMount);
  EXPECT_EQ(Volume(cfgMount["name"].as<std::string>())["configMap"]["name"].as<std::string>(),
            LoadedManifests().Get("ConfigMap")["metadata"]["name"].as<std::string>());

  // Logs, dumps, the keepalive socket and the collector's copy of the rules are written.
  const auto settings = ActiveSettings(ConfigMapConf());
  for (const std::string& path :
       {EnvValue(c, "MORVIA_NPM_HOME") + "/logs", std::string("/var/run/morvia_vozi.sock"),
        settings.at("tagRuleConfig") + ".server"}) {
    SCOPED_TRACE(path);
    // Mount paths are compared as text, so the socket is looked up under /run, the usual target of
    // the /var/run link. Cutting the 9 characters of "/var/run/" turns "/var/run/morvia_vozi.sock"
    // into "/run/morvia_vozi.sock".
    std::string p = path.rfind("/var/run/", 0) == 0 ? "/run/" + path.substr(9) : path;
    const auto m = MountHolding(c, p);
    ASSERT_TRUE(m) << "on the read-only root file system";
    EXPECT_FALSE(m["readOnly"].as<bool>(false));
  }
  EXPECT_EQ(EnvValue(c, "MORVIA_HOME"), EnvValue(c, "MORVIA_NPM_HOME"));
}

TEST(DaemonSet, PassesItsNodeNameSoTheAgentWatchesOnlyThatNodesPods) {
  int found = 0;
  for (const auto& e : AgentContainer()["env"]) {
    if (e["name"].as<std::string>() != "NODE_NAME") continue;
    ++found;
    // A literal value would be the same on every node, while spec.nodeName is filled in for each
    // pod once it is scheduled.
    EXPECT_FALSE(e["value"]) << "a fixed node name";
    EXPECT_EQ(e["valueFrom"]["fieldRef"]["fieldPath"].as<std::string>(""), "spec.nodeName");
  }
  EXPECT_EQ(found, 1);
}

TEST(DaemonSet, AccessKeyComesOnlyFromTheSecret) {
  // A Secret can hold values under stringData or, base64-encoded, under data. The test looks at
  // stringData and requires data to be absent, so that no value sits where it is not examined.
  const auto secret = LoadedManifests().Get("Secret");
  int fromSecret = 0;
  for (const auto& e : AgentContainer()["env"]) {
    if (e["name"].as<std::string>() != "accesskey") continue;
    EXPECT_FALSE(e["value"]) << "access key written into the manifest";
    const auto ref = e["valueFrom"]["secretKeyRef"];
    ASSERT_TRUE(ref);
    EXPECT_EQ(ref["name"].as<std::string>(), secret["metadata"]["name"].as<std::string>());
    EXPECT_TRUE(secret["stringData"][ref["key"].as<std::string>()]);
    ++fromSecret;
  }
  // The checks in the loop run only when the variable is found, so the count is what fails if it
  // is missing or listed twice.
  EXPECT_EQ(fromSecret, 1);
  // The template holds a placeholder, never a key.
  EXPECT_FALSE(secret["data"]);
  for (const auto& kv : secret["stringData"]) EXPECT_EQ(kv.second.as<std::string>(), "");

  const auto cm = LoadedManifests().Get("ConfigMap");
  for (const auto& kv : cm["data"]) {
    EXPECT_EQ(ActiveSettings(kv.second.as<std::string>()).count("accesskey"), 0u)
        << kv.first.as<std::string>();
  }
  // Not even a commented-out line may offer the key here, as that would invite operators to put it
  // into a ConfigMap.
  EXPECT_EQ(CommentedSettings(ConfigMapConf()).count("accesskey"), 0u);
}

TEST(DaemonSet, ProbesAskTheWorkersEndpointOnTheNodesLoopback) {
  const auto settings = ActiveSettings(ConfigMapConf());
  ASSERT_EQ(settings.count("metricsAddress"), 1u);
  const std::string address = settings.at("metricsAddress");
  const auto colon = address.rfind(':');
  ASSERT_NE(colon, std::string::npos);
  // Loopback only: a host-network pod would otherwise publish it on the node's addresses.
  EXPECT_EQ(address.substr(0, colon), "127.0.0.1");
  const int port = std::stoi(address.substr(colon + 1));
  ASSERT_TRUE(PodSpec()["hostNetwork"].as<bool>())
      << "the kubelet reaches the pod's loopback only on the host network";
  const auto c = AgentContainer();
  for (auto [probe, path] :
       {std::pair{"livenessProbe", "/healthz"}, std::pair{"readinessProbe", "/readyz"}}) {
    SCOPED_TRACE(probe);
    const auto get = c[probe]["httpGet"];
    ASSERT_TRUE(get) << "missing";
    EXPECT_EQ(get["path"].as<std::string>(), path);
    // Without a host the kubelet asks the pod's IP, which on the host network is the node's own
    // address, and a listener on loopback does not answer there.
    EXPECT_EQ(get["host"].as<std::string>(), "127.0.0.1");
    EXPECT_EQ(get["port"].as<int>(), port);
    EXPECT_EQ(get["scheme"].as<std::string>("HTTP"), "HTTP");
    // The fallback 3 is the Kubernetes default, so a manifest that omits the threshold passes.
    EXPECT_GE(c[probe]["failureThreshold"].as<int>(3), 2) << "one slow answer must not restart the agent";
  }
  // The liveness probe leaves the worker time to boot.
  EXPECT_GE(c["livenessProbe"]["initialDelaySeconds"].as<int>(0), 10);
}

TEST(ConfigMap, SettingsAreKeysTheAgentReadsAndRulesMatchTheExample) {
  EXPECT_THAT(UnknownKeys(ConfigMapConf()), IsEmpty());
  const auto settings = ActiveSettings(ConfigMapConf());
  EXPECT_EQ(settings.count("morvia.server.host"), 1u);
  // Both texts are parsed before they are compared, so comments and layout may differ between the
  // ConfigMap and the example file while the rules may not.
  auto inMap =
      tagutil::ParseTagConfig(LoadedManifests().Get("ConfigMap")["data"]["tagrule.yaml"].as<std::string>());
  auto example = tagutil::ParseTagConfig(ReadFile(DeployDir() / "conf/tagrule.yaml"));
  ASSERT_TRUE(inMap) << inMap.error().message;
  ASSERT_TRUE(example) << example.error().message;
  EXPECT_EQ(*inMap, *example);
}

}  // namespace
}  // namespace morvia::deploytest
