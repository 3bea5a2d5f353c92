// The proc file system the agent reads, rooted where HOST_PROC points (the
// host's /proc mounted elsewhere when the agent runs in a pod).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/util/result/result.h"

namespace morvia::procinfo {

// The root set by SetHostProc, else $HOST_PROC, else "/proc" (when unset or
// empty).
std::string HostProc();
// Sets the root of every later HostProc() without touching the environment,
// which other threads may be reading.
void SetHostProc(std::string root);

// Reads a whole file with as few reads as possible, so a file the kernel
// renders on each read comes from one rendering. At most `limit` bytes are
// kept; the rest is left unread.
result::Result<std::string> ReadFile(const std::string& path, std::size_t limit = 4 << 20);
// The same for a file in the directory dirfd refers to; `what` names it in errors.
result::Result<std::string> ReadFileAt(int dirfd, const char* name, const std::string& what,
                                       std::size_t limit = 4 << 20);

class ProcFs {
 public:
  explicit ProcFs(std::string root);
  // Rooted at HostProc() as it is now.
  static ProcFs FromEnv();

  const std::string& Root() const { return root_; }
  // root/rel, or root/<pid>/rel.
  std::string Path(std::string_view rel) const;
  std::string PidPath(int32_t pid, std::string_view rel) const;
  // Every numeric entry of the root, ascending: one per process present
  // when listed.
  result::Result<std::vector<int32_t>> Pids() const;
  // Seconds since the epoch at which the system booted ("btime" of stat).
  result::Result<int64_t> BootTime() const;

 private:
  std::string root_;
};

}  // namespace morvia::procinfo
