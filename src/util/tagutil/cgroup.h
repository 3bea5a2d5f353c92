// Pod UID and container id of a process, from its cgroup file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/logger/logger.h"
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

}  // namespace morvia::tagutil
