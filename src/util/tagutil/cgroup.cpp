/*
 * Finds the Kubernetes pod and container a process or cgroup belongs to, by taking the ids out of
 * cgroup paths. SearchK8SUID starts from a process and tries the lines of its cgroup file;
 * CgroupDirectory starts from a cgroup id, which PathOf turns into a path through the cgroup2
 * mount. Both end in ParseCgroupLine, which accepts the systemd and the cgroupfs naming.
 * CgroupDirectory keeps the opened mount and the ids it has found between calls.
 */
#include "util/tagutil/cgroup.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace morvia::tagutil {

using result::Result;

namespace {

constexpr std::size_t kMaxLine = 64 * 1024;

// Empty pieces are kept: "/a/b" gives "", "a" and "b", so index 1 is the first component of an
// absolute path. Empty text gives one empty piece, so the result is never empty.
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
    // Dashes separate the levels of a slice name, which is why the UID is written with
    // underscores: "kubepods-burstable-pod12_ab.slice" yields "pod12_ab" and then the UID "12-ab".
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
    // A last piece as long as the whole name means there was no dash, so "init.scope" is refused
    // rather than read as a container called "init".
    if (ctr.empty() || ctr.size() == part.size() - 6) return false;
    id = std::string(ctr);
    return true;
  }
  if (startsWith(part, "crio-")) part.remove_prefix(5);
  // A dot marks a unit name such as "foo.service", not a bare container id.
  if (part.empty() || part.find('.') != std::string_view::npos) return false;
  id = std::string(part);
  return true;
}

}  // namespace

// Takes a "hierarchy:controllers:path" line and writes `out` only on success. A path that itself
// holds a colon makes more than three columns and is refused.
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
  // The last part is left out, so a container's own name cannot count as the kubepods level. The
  // pod part does count: "kubepods-pod12.slice" directly below the root is enough.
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

// The first line that names a pod and container wins. Finding none is not an error: the result
// then has both ids empty, and callers must check for that.
Result<K8sUID> SearchK8SUID(const procinfo::Process& proc, logger::Logger& log) {
  auto text = proc.Cgroup();
  if (!text) return text.error();
  std::string_view rest = *text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // An overlong line ends the search, and the lines after it are not tried.
    if (line.size() > kMaxLine) break;
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    K8sUID ids;
    if (ParseCgroupLine(line, ids)) return ids;
    log.Println("SearchK8SUID", line);
  }
  return K8sUID{};
}

namespace {

// Mountinfo writes space, tab, newline and backslash as octal escapes.
std::string unescapeMountField(std::string_view f) {
  std::string out;
  for (std::size_t i = 0; i < f.size(); ++i) {
    // An escape needs three octal digits after the backslash: "\040" becomes 0*64 + 4*8 + 0 = 32,
    // a space. Any other backslash is copied as it stands.
    if (f[i] == '\\' && i + 3 < f.size() &&
        std::all_of(f.begin() + i + 1, f.begin() + i + 4, [](char c) { return c >= '0' && c <= '7'; })) {
      out.push_back(static_cast<char>((f[i + 1] - '0') * 64 + (f[i + 2] - '0') * 8 + (f[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(f[i]);
    }
  }
  return out;
}

constexpr std::size_t kMaxKnownCgroups = 4096;
constexpr int kKernfsHandle = 0xfe;  // FILEID_KERNFS: the handle is the 64-bit node id

}  // namespace

// In "30 23 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw", field 3 is the root of the mount and
// field 4 the mount point. The separator is searched for because the number of optional fields
// before it varies. A mount of the whole hierarchy (root "/") is preferred; otherwise the first
// cgroup2 mount is used, and empty text means there is none.
std::string Cgroup2MountPoint(std::string_view mountinfo) {
  std::string firstAny;
  while (!mountinfo.empty()) {
    auto nl = mountinfo.find('\n');
    std::string_view line = mountinfo.substr(0, nl);
    mountinfo = nl == std::string_view::npos ? std::string_view{} : mountinfo.substr(nl + 1);
    auto dash = line.find(" - ");
    if (dash == std::string_view::npos) continue;
    auto after = split(line.substr(dash + 3), ' ');
    if (after.empty() || after[0] != "cgroup2") continue;
    auto fields = split(line.substr(0, dash), ' ');
    if (fields.size() < 5) continue;
    std::string point = unescapeMountField(fields[4]);
    if (fields[3] == "/") return point;
    if (firstAny.empty()) firstAny = point;
  }
  return firstAny;
}

bool CgroupDirectory::openMount() {
  if (tried_) return mount_.Valid();
  // Set before the attempt, so a failure is remembered too and later calls do not read mountinfo
  // again.
  tried_ = true;
  if (mountPoint_.empty()) {
    std::ifstream in("/proc/self/mountinfo");
    std::stringstream text;
    text << in.rdbuf();
    mountPoint_ = Cgroup2MountPoint(text.str());
  }
  if (mountPoint_.empty()) return false;
  mount_.Reset(::open(mountPoint_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return mount_.Valid();
}

Result<std::string> CgroupDirectory::PathOf(std::uint64_t id) {
  if (!openMount()) return result::Error{"no cgroup2 file system mounted"};
  struct {
    file_handle head;
    std::uint64_t id;
  } handle{};
  handle.head.handle_bytes = sizeof handle.id;
  handle.head.handle_type = kKernfsHandle;
  handle.id = id;
  // The mount descriptor only tells the kernel which file system the id belongs to. The call needs
  // CAP_DAC_READ_SEARCH, and fails once the cgroup has been removed.
  fd::UniqueFd dir(::open_by_handle_at(mount_.Get(), &handle.head, O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return result::Error{std::string("cgroup ") + std::to_string(id) + ": " + std::strerror(errno)};
  char path[4096];
  // A handle carries no path, but the link of the open descriptor under /proc/self/fd shows one.
  const std::string link = "/proc/self/fd/" + std::to_string(dir.Get());
  const ssize_t n = ::readlink(link.c_str(), path, sizeof path - 1);
  if (n <= 0) return result::Error{"cgroup " + std::to_string(id) + ": path unreadable"};
  std::string_view p(path, static_cast<std::size_t>(n));
  // Below the mount point; a directory outside this mount's root keeps its whole path.
  if (mountPoint_ != "/" && startsWith(p, mountPoint_) &&
      (p.size() == mountPoint_.size() || p[mountPoint_.size()] == '/'))
    p.remove_prefix(mountPoint_.size());
  // With the mount at /sys/fs/cgroup, "/sys/fs/cgroup/kubepods/x" has become "/kubepods/x", while
  // "/sys/fs/cgroup2/x" is untouched because no slash follows the prefix. The mount point itself
  // leaves nothing and is given as "/".
  return p.empty() ? std::string("/") : std::string(p);
}

K8sUID CgroupDirectory::IdsOf(std::uint64_t id) {
  if (auto it = known_.find(id); it != known_.end()) return it->second;
  auto path = PathOf(id);
  if (!path) return {};  // gone, or unreadable: asked again next time
  K8sUID ids;
  (void)ParseCgroupLine("0::" + *path, ids);
  // The whole cache is dropped at 4096 entries, which bounds its memory as cgroups come and go;
  // ids still in use are simply looked up again. Cgroups outside any pod are cached as well, with
  // empty ids, so they cost one lookup each until then.
  if (known_.size() >= kMaxKnownCgroups) known_.clear();
  known_.emplace(id, ids);
  return ids;
}

}  // namespace morvia::tagutil
