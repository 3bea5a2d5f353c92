// One process of the proc file system. Every read goes to the process's own
// directory under the root and may fail once the process has gone.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lib/util/fd/unique_fd.h"
#include "lib/util/result/result.h"
#include "util/procinfo/proc_fs.h"

namespace morvia::procinfo {

// Arguments joined by single spaces, as a command line is shown.
std::string JoinArgs(const std::vector<std::string>& args);

class Process {
 public:
  // Fails when the process has no directory under the root.
  static result::Result<Process> Open(const ProcFs& fs, int32_t pid);

  int32_t Pid() const { return pid_; }
  // The name the kernel keeps (comm); a name cut at the kernel's 15 bytes is
  // completed from the program path when that path's last part starts with it.
  result::Result<std::string> Name() const;
  result::Result<int32_t> Ppid() const;
  // The arguments joined by single spaces; empty for kernel threads.
  result::Result<std::string> Cmdline() const;
  // The arguments, the program path first.
  result::Result<std::vector<std::string>> CmdlineSlice() const;
  // Path of the executable as the kernel shows it.
  result::Result<std::string> Exe() const;
  // The executable file itself, opened through the exe link, so no path
  // chosen by the process is walked.
  result::Result<fd::UniqueFd> OpenExe() const;
  // User plus system CPU time, times 100, divided by the seconds since the
  // process started: percent of one CPU over its life.
  result::Result<double> CPUPercent() const;

 private:
  Process(std::string dir, std::string root, int32_t pid)
      : dir_(std::move(dir)), root_(std::move(root)), pid_(pid) {}
  std::string file(const char* name) const { return dir_ + "/" + name; }
  // The fields of stat after the command name, the state first.
  result::Result<std::vector<std::string>> statFields() const;

  std::string dir_;
  std::string root_;
  int32_t pid_ = 0;
};

}  // namespace morvia::procinfo
