#include "util/tagutil/cgroup.h"

#include <algorithm>
#include <vector>

namespace morvia::tagutil {

using result::Result;

namespace {

constexpr std::size_t kMaxLine = 64 * 1024;

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    auto at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

std::string_view lastPiece(std::string_view s, char sep) {
  auto at = s.rfind(sep);
  return at == std::string_view::npos ? s : s.substr(at + 1);
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

// The pod UID of one path part: "pod<uid>" (cgroupfs), or
// "<...>-pod<uid_with_underscores>.slice" (systemd).
bool podOf(std::string_view part, std::string& uid) {
  if (endsWith(part, ".slice")) {
    std::string_view pod = lastPiece(part.substr(0, part.size() - 6), '-');
    if (pod.size() <= 3 || !startsWith(pod, "pod")) return false;
    uid = std::string(pod.substr(3));
    std::replace(uid.begin(), uid.end(), '_', '-');
    return true;
  }
  if (part.size() <= 3 || !startsWith(part, "pod")) return false;
  uid = std::string(part.substr(3));
  return true;
}

// The container id of the part after the pod: "<runtime>-<id>.scope"
// (systemd) or the bare id, which CRI-O writes as "crio-<id>" (cgroupfs).
bool containerOf(std::string_view part, std::string& id) {
  if (endsWith(part, ".scope")) {
    std::string_view ctr = lastPiece(part.substr(0, part.size() - 6), '-');
    if (ctr.empty() || ctr.size() == part.size() - 6) return false;
    id = std::string(ctr);
    return true;
  }
  if (startsWith(part, "crio-")) part.remove_prefix(5);
  if (part.empty() || part.find('.') != std::string_view::npos) return false;
  id = std::string(part);
  return true;
}

}  // namespace

bool ParseCgroupLine(std::string_view line, K8sUID& out) {
  auto cols = split(line, ':');
  if (cols.size() != 3) return false;
  auto parts = split(cols[2], '/');
  // A private cgroup namespace shows the path relative to the reader's own
  // cgroup ("/../../kubepods.slice/..."), so the pod is found from the end.
  // The pod part is the second to last, under a kubepods level; a relative
  // path may start below that level, at the pod itself.
  if (parts.size() < 3) return false;
  const bool relative = parts[1] == "..";
  bool underKubepods = false;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    underKubepods = underKubepods || parts[i].find("kubepods") != std::string_view::npos;
  }
  if (!underKubepods && !relative) return false;
  K8sUID ids;
  if (!podOf(parts[parts.size() - 2], ids.PodID) || !containerOf(parts.back(), ids.ContainerID)) return false;
  out = std::move(ids);
  return true;
}

Result<K8sUID> SearchK8SUID(const procinfo::ProcFs& fs, int32_t pid, logger::Logger& log) {
  auto proc = procinfo::Process::Open(fs, pid);
  if (!proc) return proc.error();
  return SearchK8SUID(*proc, log);
}

Result<K8sUID> SearchK8SUID(const procinfo::Process& proc, logger::Logger& log) {
  auto text = proc.Cgroup();
  if (!text) return text.error();
  std::string_view rest = *text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (line.size() > kMaxLine) break;
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    K8sUID ids;
    if (ParseCgroupLine(line, ids)) return ids;
    log.Println("SearchK8SUID", line);
  }
  return K8sUID{};
}

}  // namespace morvia::tagutil
