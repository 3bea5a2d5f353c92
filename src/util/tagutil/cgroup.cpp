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

// cgroupfs: the pod part is "pod" and the UID as it is, the container part
// the bare id, as the cluster index keys them.
bool parseCgroupfs(const std::vector<std::string_view>& parts, K8sUID& out) {
  if ((parts.size() != 4 && parts.size() != 5) || parts[1] != "kubepods") return false;
  std::string_view pod = parts[parts.size() - 2];
  std::string_view ctr = parts.back();
  if (pod.size() <= 3 || pod.substr(0, 3) != "pod" || endsWith(pod, ".slice") || ctr.empty()) return false;
  out.PodID = std::string(pod.substr(3));
  out.ContainerID = std::string(ctr);
  return true;
}

}  // namespace

bool ParseCgroupLine(std::string_view line, K8sUID& out) {
  auto cols = split(line, ':');
  if (cols.size() != 3) return false;
  auto parts = split(cols[2], '/');
  if (parseCgroupfs(parts, out)) return true;
  if (parts.size() != 5) return false;
  std::string_view pod = lastPiece(parts[3], '-');
  if (pod.size() < 9 || pod.substr(0, 3) != "pod") return false;
  std::string podId(pod.substr(3, pod.size() - 9));
  std::replace(podId.begin(), podId.end(), '_', '-');
  std::string_view ctr = lastPiece(parts[4], '-');
  if (ctr.size() <= 6) return false;
  out.PodID = std::move(podId);
  out.ContainerID = std::string(ctr.substr(0, ctr.size() - 6));
  return true;
}

Result<K8sUID> SearchK8SUID(const procinfo::ProcFs& fs, int32_t pid, logger::Logger& log) {
  auto text = procinfo::ReadFile(fs.PidPath(pid, "cgroup"), 1 << 20);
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
