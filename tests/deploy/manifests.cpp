/*
 * Parses the YAML files of the kubernetes directory once and hands out the parts that the tests
 * ask about. Get picks a document by kind, and the pod helpers start from the DaemonSet and walk
 * down to its container, volumes and mounts. The nodes returned are yaml-cpp handles onto one
 * shared tree, so callers should only read them.
 */
#include "deploy/manifests.h"

#include <gtest/gtest.h>

#include "deploy/deploy_fixture.h"

namespace morvia::deploytest {

Manifests::Manifests() {
  for (const auto& e : fs::directory_iterator(DeployDir() / "kubernetes")) {
    if (e.path().extension() != ".yaml") continue;
    for (const auto& d : YAML::LoadAllFromFile(e.path().string())) {
      // An empty document parses as null and has no kind for Get to read.
      if (d.IsNull()) continue;
      docs.push_back(d);
    }
  }
}

YAML::Node Manifests::Get(const std::string& kind) const {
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

const Manifests& LoadedManifests() {
  // Built on the first call; if parsing throws, the next call tries again.
  static const Manifests m;
  return m;
}

std::vector<std::string> Strings(const YAML::Node& seq) {
  std::vector<std::string> out;
  for (const auto& n : seq) out.push_back(n.as<std::string>());
  return out;
}

YAML::Node PodSpec() { return LoadedManifests().Get("DaemonSet")["spec"]["template"]["spec"]; }

YAML::Node AgentContainer() {
  for (const auto& c : PodSpec()["containers"]) {
    if (c["name"].as<std::string>() == "agent") return c;
  }
  ADD_FAILURE() << "no agent container";
  return {};
}

// Empty both for an absent variable and for one filled through valueFrom.
std::string EnvValue(const YAML::Node& container, const std::string& name) {
  for (const auto& e : container["env"]) {
    if (e["name"].as<std::string>() == name && e["value"]) return e["value"].as<std::string>();
  }
  return {};
}

YAML::Node Volume(const std::string& name) {
  for (const auto& v : PodSpec()["volumes"]) {
    if (v["name"].as<std::string>() == name) return v;
  }
  return {};
}

YAML::Node MountHolding(const YAML::Node& container, const std::string& path) {
  YAML::Node best;
  size_t bestLen = 0;
  for (const auto& m : container["volumeMounts"]) {
    const auto mp = m["mountPath"].as<std::string>();
    // The added slash stops a mount at /run from claiming /running.
    if ((path == mp || path.rfind(mp + "/", 0) == 0) && mp.size() >= bestLen) {
      // reset rebinds the handle, whereas assignment would write the new mount into the one
      // already held.
      best.reset(m);
      bestLen = mp.size();
    }
  }
  return best;
}

std::string ConfigMapConf() {
  return LoadedManifests().Get("ConfigMap")["data"]["morvia.conf"].as<std::string>();
}

}  // namespace morvia::deploytest
