// One process of the proc file system. Every read goes through one handle on
// the process's own directory, opened once: once the process has gone its
// reads fail, even when a new process has taken its id.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/util/fd/unique_fd.h"
#include "lib/util/result/result.h"
#include "util/procinfo/proc_fs.h"

namespace morvia::procinfo {

// Arguments joined by single spaces, as a command line is shown.
std::string JoinArgs(const std::vector<std::string>& args);
// The arguments of a NUL-separated argument list (as /proc/<pid>/cmdline).
std::vector<std::string> SplitArgs(std::string_view raw);
// The kernel's name of a process (comm, cut at 15 bytes) completed from its
// program path when that path's last part starts with it.
std::string CompleteName(std::string comm, const std::vector<std::string>& args);

class Process {
 public:
  // Fails when the process has no directory under the root.
  static result::Result<Process> Open(const ProcFs& fs, int32_t pid);

  int32_t Pid() const { return pid_; }
  // Clock ticks after boot at which the process started: with the id, it
  // names one process for the life of the system.
  result::Result<uint64_t> StartTime() const;
  // The name the kernel keeps (comm); a name cut at the kernel's 15 bytes is
  // completed from the program path when that path's last part starts with it.
  result::Result<std::string> Name() const;
  result::Result<int32_t> Ppid() const;
  // The arguments joined by single spaces; empty for kernel threads.
  result::Result<std::string> Cmdline() const;
  // The arguments, the program path first.
  result::Result<std::vector<std::string>> CmdlineSlice() const;
  // The cgroup file's text (at most 1 MiB).
  result::Result<std::string> Cgroup() const { return read("cgroup", 1 << 20); }
  // Path of the executable as the kernel shows it.
  result::Result<std::string> Exe() const;
  // The executable file itself, opened through the exe link, so no path
  // chosen by the process is walked.
  result::Result<fd::UniqueFd> OpenExe() const;
  // User plus system CPU time, times 100, divided by the seconds since the
  // process started: percent of one CPU over its life.
  result::Result<double> CPUPercent() const;

  // CPU seconds used (user plus system) and seconds since the process started.
  struct CpuSample {
    double cpuSeconds = 0;
    double ageSeconds = 0;
  };
  result::Result<CpuSample> CPUSample() const;

 private:
  Process(std::shared_ptr<const fd::UniqueFd> dirfd, std::string dir, std::string root, int32_t pid)
      : dirfd_(std::move(dirfd)), dir_(std::move(dir)), root_(std::move(root)), pid_(pid) {}
  std::string file(const char* name) const { return dir_ + "/" + name; }
  result::Result<std::string> read(const char* name, std::size_t limit = 4 << 20) const;
  // The fields of stat after the command name, the state first.
  result::Result<std::vector<std::string>> statFields() const;

  std::shared_ptr<const fd::UniqueFd> dirfd_;  // shared by copies
  std::string dir_;                             // for messages
  std::string root_;
  int32_t pid_ = 0;
};

// CPU usage of one process over the time between two readings, so a burst
// long ago does not weigh on a reading now, nor a long quiet life hide a
// burst now.
class CpuMeter {
 public:
  explicit CpuMeter(Process proc) : proc_(std::move(proc)) {}
  // Percent of one CPU since the previous call; since the process started at
  // the first call.
  result::Result<double> Percent();

 private:
  Process proc_;
  std::optional<Process::CpuSample> last_;
};

}  // namespace morvia::procinfo
