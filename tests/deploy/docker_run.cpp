/*
 * Translates container descriptions between three forms, with DockerRun in the middle. One path
 * fills it from the DaemonSet's YAML and another from the comments at the top of a Dockerfile, so
 * the two can be compared option by option. From there it can be turned into arguments for
 * containerd's client. Names of secret variables are tracked apart from the options, and their
 * values never enter a DockerRun.
 */
#include "deploy/docker_run.h"

#include <unistd.h>

#include <set>
#include <sstream>
#include <stdexcept>

namespace morvia::deploytest {
namespace {

// Throws when no entry matches, so the caller always gets a real node.
YAML::Node named(const YAML::Node& seq, const std::string& name) {
  for (const auto& n : seq) {
    if (n["name"].as<std::string>() == name) return n;
  }
  throw std::runtime_error("no " + name + " in the DaemonSet");
}

// Kubernetes quantities as docker takes them: "512Mi" -> "512m", "500m" CPU -> "0.5".
std::string memoryLimit(const std::string& q) {
  // Both sides count in powers of 1024, so only the suffix changes. A quantity without one of
  // these suffixes, such as a plain byte count, passes through as it is.
  for (const auto& [k8s, docker] : {std::pair{"Ki", "k"}, {"Mi", "m"}, {"Gi", "g"}}) {
    if (q.ends_with(k8s)) return q.substr(0, q.size() - 2) + docker;
  }
  return q;
}
std::string cpuLimit(const std::string& q) {
  if (!q.ends_with("m")) return q;
  std::ostringstream s;
  // "500m" is 500 / 1000 = 0.5 of a CPU. A whole number such as "2" was returned above.
  s << std::stod(q.substr(0, q.size() - 1)) / 1000;
  return s.str();
}

}  // namespace

DockerRun DockerRunFor(const YAML::Node& daemonSet, const std::string& container,
                       const std::map<std::string, std::string>& hostDirs, const std::string& nodeName) {
  const YAML::Node pod = daemonSet["spec"]["template"];
  const YAML::Node spec = pod["spec"];
  YAML::Node c;
  for (const char* list : {"initContainers", "containers"}) {
    for (const auto& n : spec[list]) {
      // reset makes c refer to the found node. Assigning to a yaml-cpp node would instead change
      // the node it already refers to.
      if (n["name"].as<std::string>() == container) c.reset(n);
    }
  }
  if (!c) throw std::runtime_error("no container " + container + " in the DaemonSet");

  DockerRun r;
  auto& o = r.options;
  r.image = c["image"].as<std::string>();
  if (spec["hostNetwork"].as<bool>(false)) o.emplace_back("--network", "host");
  if (spec["hostPID"].as<bool>(false)) o.emplace_back("--pid", "host");
  const YAML::Node sc = c["securityContext"];
  if (sc["readOnlyRootFilesystem"].as<bool>(false)) o.emplace_back("--read-only", "");
  for (const auto& cap : sc["capabilities"]["drop"]) o.emplace_back("--cap-drop", cap.as<std::string>());
  for (const auto& cap : sc["capabilities"]["add"]) o.emplace_back("--cap-add", cap.as<std::string>());
  const YAML::Node apparmor =
      pod["metadata"]["annotations"]["container.apparmor.security.beta.kubernetes.io/" + container];
  if (apparmor) o.emplace_back("--security-opt", "apparmor=" + apparmor.as<std::string>());
  // The fallback is true, so a container that does not mention the field gets no option here.
  if (!sc["allowPrivilegeEscalation"].as<bool>(true)) o.emplace_back("--security-opt", "no-new-privileges");
  if (sc["privileged"].as<bool>(false)) o.emplace_back("--privileged", "");
  // Kept as a flag and not as an option, because docker applies its default profile unasked while
  // ctr has to be told.
  if (const YAML::Node seccomp = sc["seccompProfile"])
    r.seccompDefault = seccomp["type"].as<std::string>("") == "RuntimeDefault";
  for (const auto& e : c["env"]) {
    const auto name = e["name"].as<std::string>();
    if (e["value"]) {
      o.emplace_back("-e", name + "=" + e["value"].as<std::string>());
    } else if (const YAML::Node field = e["valueFrom"]["fieldRef"]) {
      if (field["fieldPath"].as<std::string>() != "spec.nodeName")
        throw std::runtime_error("no value for the field " + field["fieldPath"].as<std::string>());
      o.emplace_back("-e", name + "=" + nodeName);
    } else {
      // "-e NAME" without a value makes docker take it from the client's environment, which keeps
      // the value out of the argument list.
      o.emplace_back("-e", name);
      r.fromEnvironment.insert(name);
    }
  }
  for (const auto& m : c["volumeMounts"]) {
    const auto name = m["name"].as<std::string>();
    const auto at = m["mountPath"].as<std::string>();
    const std::string ro = m["readOnly"].as<bool>(false) ? ":ro" : "";
    // Looked up before hostDirs is consulted, so a mount without a matching volume entry throws
    // even if the caller supplied a directory for it.
    const YAML::Node v = named(spec["volumes"], name);
    // Comes before the hostPath case so that a caller's directory replaces the path in the
    // manifest.
    if (hostDirs.count(name)) {
      o.emplace_back("-v", hostDirs.at(name) + ":" + at + ro);
    } else if (v["hostPath"]) {
      o.emplace_back("-v", v["hostPath"]["path"].as<std::string>() + ":" + at + ro);
    } else if (v["emptyDir"]) {
      o.emplace_back("--tmpfs", at);
    } else {
      throw std::runtime_error("volume " + name + " needs a host directory");
    }
  }
  if (const YAML::Node limits = c["resources"]["limits"]) {
    if (limits["memory"]) o.emplace_back("--memory", memoryLimit(limits["memory"].as<std::string>()));
    if (limits["cpu"]) o.emplace_back("--cpus", cpuLimit(limits["cpu"].as<std::string>()));
  }
  for (const auto& a : c["command"]) r.command.push_back(a.as<std::string>());
  return r;
}

DockerRun HeaderRun(const std::string& dockerfile) {
  // The comment lines from "docker run" up to the line not continued.
  std::istringstream in(dockerfile);
  std::string line, text;
  bool inRun = false;
  // Only the unbroken block of "#" lines at the very top is searched. The first other line, even a
  // blank one, ends it.
  while (std::getline(in, line) && line.starts_with("#")) {
    std::string body = line.substr(1);
    if (!inRun && body.find("docker run") == std::string::npos) continue;
    inRun = true;
    // "# docker run -d \" followed by "#   --pid host img" becomes the words docker run -d --pid
    // host img. The backslash must be the last character of its line.
    const bool more = !body.empty() && body.back() == '\\';
    if (more) body.pop_back();
    text += body + " ";
    if (!more) break;
  }
  std::istringstream words(text);
  std::vector<std::string> w;
  // Splits on blanks alone, with no shell quoting or expansion. "$(hostname)" therefore stays as
  // written, and a value cannot contain a blank.
  for (std::string t; words >> t;) w.push_back(t);
  if (w.size() < 3 || w[0] != "docker" || w[1] != "run") throw std::runtime_error("no docker run line");
  DockerRun r;
  size_t i = 2;
  // The first word without a leading "-" is the image and ends the options. A flag not named in
  // the loop is taken to have its value in the next word, so a further bare flag has to be added
  // beside --read-only.
  for (; i < w.size() && w[i].starts_with("-"); ++i) {
    const std::string flag = w[i];
    if (flag == "-d") continue;
    if (flag == "--read-only" || flag == "--privileged") {
      r.options.emplace_back(flag, "");
      continue;
    }
    if (i + 1 >= w.size()) throw std::runtime_error(flag + " without a value");
    const std::string value = w[++i];
    if (flag == "--name") continue;
    r.options.emplace_back(flag, value);
    if (flag == "-e" && value.find('=') == std::string::npos) r.fromEnvironment.insert(value);
  }
  if (i < w.size()) r.image = w[i];
  return r;
}

std::vector<std::string> CtrRunArguments(const DockerRun& r, const std::string& image, const std::string& id,
                                         const std::string& envFile) {
  // What containerd grants unless told otherwise; ctr knows no "drop ALL".
  static const std::set<std::string> defaults{
      "CHOWN",  "DAC_OVERRIDE", "FSETID",  "FOWNER",           "MKNOD",      "NET_RAW", "SETGID",
      "SETUID", "SETFCAP",      "SETPCAP", "NET_BIND_SERVICE", "SYS_CHROOT", "KILL",    "AUDIT_WRITE"};
  // Gathered in a pass of its own because DockerRunFor puts the drops before the adds, and
  // expanding "ALL" needs to know the adds.
  std::set<std::string> added;
  for (const auto& [flag, value] : r.options)
    if (flag == "--cap-add") added.insert(value);
  std::vector<std::string> argv;
  for (const auto& [flag, value] : r.options) {
    if (flag == "--network" && value == "host") {
      argv.push_back("--net-host");
    } else if (flag == "--pid" && value == "host") {
      argv.insert(argv.end(), {"--with-ns", "pid:/proc/" + std::to_string(::getpid()) + "/ns/pid"});
    } else if (flag == "--read-only") {
      argv.push_back(flag);
    } else if (flag == "--cap-drop" && value == "ALL") {
      // Expands "ALL" into the default capabilities that are not added back. With NET_RAW added,
      // 13 of the 14 are dropped.
      for (const auto& c : defaults)
        if (!added.count(c)) argv.insert(argv.end(), {"--cap-drop", "CAP_" + c});
    } else if (flag == "--cap-add") {
      argv.insert(argv.end(), {"--cap-add", "CAP_" + value});
    } else if (flag == "-e" && value.find('=') != std::string::npos) {
      argv.insert(argv.end(), {"--env", value});
    } else if (flag == "-v") {
      // For "/a:/b:ro" the colons are at 2 and 5, giving source "/a", target "/b" and mode ro.
      // Without a second colon c2 is npos, the length becomes huge and substr takes the rest as
      // the target, mounted rw.
      const auto c1 = value.find(':'), c2 = value.find(':', c1 + 1);
      const std::string mode = c2 != std::string::npos && value.substr(c2 + 1) == "ro" ? "ro" : "rw";
      argv.insert(argv.end(), {"--mount", "type=bind,src=" + value.substr(0, c1) + ",dst=" +
                                              value.substr(c1 + 1, c2 - c1 - 1) + ",options=rbind:" + mode});
    } else if (flag == "--tmpfs") {
      argv.insert(argv.end(), {"--mount", "type=tmpfs,src=tmpfs,dst=" + value + ",options=nosuid:nodev"});
    } else if (flag == "--memory") {
      const std::map<char, long long> unit{{'k', 1LL << 10}, {'m', 1LL << 20}, {'g', 1LL << 30}};
      // stoll stops at the suffix: "512m" gives 512, times 2^20 is 536870912 bytes. A value ending
      // in a digit is already in bytes.
      long long bytes = std::stoll(value);
      if (unit.count(value.back())) bytes *= unit.at(value.back());
      argv.insert(argv.end(), {"--memory-limit", std::to_string(bytes)});
    } else if (flag == "--cpus") {
      argv.insert(argv.end(), {"--cpus", value});
    }
    // No AppArmor profile unless asked, and no new privileges, are ctr's defaults.
  }
  if (r.seccompDefault) argv.push_back("--seccomp");
  // Variables without a value matched no branch above; they reach the container through this file.
  if (!r.fromEnvironment.empty()) argv.insert(argv.end(), {"--env-file", envFile});
  // ctr takes the image, then the container id, then the command, all after the flags.
  argv.insert(argv.end(), {image, id});
  argv.insert(argv.end(), r.command.begin(), r.command.end());
  return argv;
}

}  // namespace morvia::deploytest
