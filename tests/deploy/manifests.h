// The Kubernetes manifests of deploy/kubernetes, read with a YAML parser.
#pragma once

#include <yaml-cpp/yaml.h>

#include <string>
#include <vector>

namespace morvia::deploytest {

struct Manifests {
  std::vector<YAML::Node> docs;

  Manifests();
  // The one document of that kind (a test failure when there is not exactly one).
  YAML::Node Get(const std::string& kind) const;
};

const Manifests& LoadedManifests();

std::vector<std::string> Strings(const YAML::Node& seq);

YAML::Node PodSpec();
YAML::Node AgentContainer();
std::string EnvValue(const YAML::Node& container, const std::string& name);
YAML::Node Volume(const std::string& name);
// The mount of the container that holds path (longest mount path wins).
YAML::Node MountHolding(const YAML::Node& container, const std::string& path);
std::string ConfigMapConf();

}  // namespace morvia::deploytest
