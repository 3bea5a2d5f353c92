// A container of the DaemonSet as `docker run` options, the run line of the
// Dockerfile's header, and containerd's `ctr run` for the same, so that a test
// runs the image the way both say.
#pragma once

#include <yaml-cpp/yaml.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace morvia::deploytest {

// Options as (flag, value) pairs, value empty for a bare flag.
using DockerOptions = std::vector<std::pair<std::string, std::string>>;

struct DockerRun {
  DockerOptions options;
  // The environment names passed on from the client's environment (the
  // DaemonSet's Secret references).
  std::set<std::string> fromEnvironment;
  bool seccompDefault = false;  // the runtime's default seccomp profile
  std::string image;
  std::vector<std::string> command;  // "command" of the container, as --entrypoint plus arguments
};

// hostNetwork, hostPID, the container's securityContext, its AppArmor
// annotation, env, volumeMounts and resource limits. Volumes named in
// hostDirs are bound from that directory (a configMap or a hostPath the test
// replaces); other hostPath volumes from their path, emptyDirs as tmpfs.
// Variables from the pod's spec.nodeName get nodeName.
DockerRun DockerRunFor(const YAML::Node& daemonSet, const std::string& container,
                       const std::map<std::string, std::string>& hostDirs, const std::string& nodeName);

// The `docker run` line of the header comments of a Dockerfile, without -d
// and --name.
DockerRun HeaderRun(const std::string& dockerfile);

// argv of containerd's `ctr run` (after "run") for r, as Kubernetes nodes run
// pods through containerd: the image as containerd names it, the container id,
// and a file with the variables passed on from the environment. The host's PID
// namespace is joined through this process's.
std::vector<std::string> CtrRunArguments(const DockerRun& r, const std::string& image, const std::string& id,
                                         const std::string& envFile);

}  // namespace morvia::deploytest
