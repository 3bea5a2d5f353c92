// Pod UID and container id of a process, from its cgroup file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "lib/logger/logger.h"
#include "lib/util/fd/unique_fd.h"
#include "lib/util/result/result.h"
#include "util/procinfo/proc_fs.h"
#include "util/procinfo/process.h"

namespace morvia::tagutil {

struct K8sUID {
  std::string PodID;
  std::string ContainerID;
};

// Ids from one cgroup line, or nothing. Understands the systemd layout
// (".../kubepods-<qos>-pod<uid_with_underscores>.slice/<runtime>-<id>.scope")
// and the cgroupfs layout ("/kubepods[/<qos>]/pod<uid>/<id>"), with or
// without a QoS level, also relative to a private cgroup namespace
// ("/../../kubepods.slice/...").
bool ParseCgroupLine(std::string_view line, K8sUID& out);

// Reads <root>/<pid>/cgroup line by line; a line over 64 KiB ends the
// reading. Lines that give no ids are logged under "SearchK8SUID". Empty ids
// when no line matched; an error only when the file cannot be read.
result::Result<K8sUID> SearchK8SUID(const procinfo::ProcFs& fs, int32_t pid, logger::Logger& log);
// The same through an open process handle.
result::Result<K8sUID> SearchK8SUID(const procinfo::Process& proc, logger::Logger& log);

// The mount point of the first cgroup2 file system in a mountinfo text
// (the one mounted at its root first); empty when there is none.
std::string Cgroup2MountPoint(std::string_view mountinfo);

// Finds a cgroup v2 directory by the id the kernel gives a process's cgroup
// (its directory's inode), through its file handle: the pod and container of
// a process that is gone, while its container still runs.
class CgroupDirectory {
 public:
  // mountPoint empty: the cgroup2 mount of /proc/self/mountinfo, found at
  // the first lookup.
  explicit CgroupDirectory(std::string mountPoint = {}) : mountPoint_(std::move(mountPoint)) {}

  // The directory's path below the mount ("/kubepods.slice/..."); an error
  // when the cgroup is gone or there is no cgroup2 mount.
  result::Result<std::string> PathOf(std::uint64_t id);
  // Pod and container ids of the cgroup; empty when it names none or is gone.
  K8sUID IdsOf(std::uint64_t id);

 private:
  bool openMount();

  std::string mountPoint_;
  fd::UniqueFd mount_;
  bool tried_ = false;
  // Ids never move to another directory: kept until the table is full.
  std::unordered_map<std::uint64_t, K8sUID> known_;
};

}  // namespace morvia::tagutil
