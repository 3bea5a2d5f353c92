// The process scanner: turns a process id into a ProcessInfo under the
// installed tag rules, and keeps the results per process (id and start time)
// until the next rule load or until the process has been gone a while.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "lib/logger/logger.h"
#include "lib/util/result/result.h"
#include "util/procinfo/process.h"
#include "util/tagutil/cgroup.h"
#include "util/tagutil/process_info.h"
#include "util/tagutil/resources.h"
#include "util/tagutil/tag_config.h"

namespace re2 {
class RE2;
}

namespace morvia::tagutil {

// Command-line settings of the scanner (the options cmdlineEnabled and
// cmdlineMaxLen of the worker).
struct CmdlineSettings {
  bool enabled = true;
  int maxLen = 256;  // below 1 means 256
};

// Cuts a command line to `limit` bytes without splitting a UTF-8 character.
std::string CutCmdline(std::string s, int limit);

// The operating system's host name; empty when it cannot be read.
std::string GetHostName();

// The built-in framework keywords; each maps to itself as a process type.
extern const std::vector<std::string> kJavaKeywords;
extern const std::vector<std::string> kGoKeywords;

class Scanner {
 public:
  using Record = std::shared_ptr<const ProcessInfo>;

  // procRoot empty: $HOST_PROC (default /proc), read at each use so that the
  // boot can set it after the scanner exists.
  explicit Scanner(std::string procRoot = {});
  ~Scanner();
  Scanner(const Scanner&) = delete;
  Scanner& operator=(const Scanner&) = delete;

  // The description of a process, built once per process (id and start
  // time) and shared read-only afterwards; a process that takes a dead
  // one's id gets its own. A process that cannot be read gives the
  // placeholder; one excluded by the white or black list gives an error.
  result::Result<Record> ProcessScan(int32_t pid, const std::string& hostTag, const std::string& localIP,
                                     const std::string& localPort, bool k8s, const ResourceLookup* resources,
                                     logger::Logger& log);
  Record ReturnTemporaryProcess(const std::string& hostTag, bool k8s) const;
  // The description of a process that is gone, from what the kernel recorded
  // while it ran: its name (comm), argument list and, in a cluster, the pod
  // and container ids of its cgroup. Classified like a live one; not cached.
  result::Result<Record> DescribeGone(int32_t pid, const std::string& comm, const std::vector<std::string>& args,
                                      const K8sUID& ids, const std::string& hostTag, const std::string& localIP,
                                      const std::string& localPort, bool k8s,
                                      const ResourceLookup* resources) const;
  // Language detection; fills ProcessName (Java, Python), LanguageType and
  // AddInfoType of rec.
  result::Status ProcessPostInfo(int32_t pid, const std::string& name, const procinfo::Process& proc,
                                 ProcessInfo& rec) const;

  // Rule installation, on the thread that scans, between scans.
  // Tag expression from patterns; returns false when they do not compile
  // (no expression is installed then).
  bool SetTagRegex(const std::vector<std::string>& patterns, std::string* err = nullptr);
  // A white list that does not compile admits no process; a black list that
  // does not compile is dropped. The reasons go to the two texts.
  void SetProcessList(const std::vector<std::string>& white, const std::vector<std::string>& black,
                      std::string* whiteErr = nullptr, std::string* blackErr = nullptr);
  void SetMappingTableProcessType(const std::map<std::string, std::vector<std::string>>& types);
  void SetAppNames(std::map<std::string, std::vector<AppNameKey>> rules, std::string appNameDefault);
  void SetCmdline(CmdlineSettings s) { cmdline_ = s; }
  // Forgets every record, so processes are classified again.
  void ResetCache();
  std::size_t CachedCount() const;
  // How long a record outlives its process, and how often the scan looks
  // for gone processes.
  void SetEviction(std::chrono::milliseconds goneFor, std::chrono::milliseconds sweepEvery);

  // The classification steps, shared with the listings.
  std::string TagName(const std::string& processName) const;
  std::string TypeOf(const std::string& tagName) const;
  result::Status CheckLists(const std::string& tagName) const;
  // Application name by the rules, else the default. Without ip and port,
  // rules that name an IP or a port never match.
  std::string AppNameFor(const std::string& hostTag, const std::string& processType, const std::string& tagName,
                         const std::string* ip, const std::string* port) const;
  procinfo::ProcFs Fs() const;

 private:
  std::string procRoot_;
  std::shared_ptr<const re2::RE2> tagRegex_;
  std::shared_ptr<const re2::RE2> whiteList_;
  std::shared_ptr<const re2::RE2> blackList_;
  bool processAll_ = true;
  std::shared_ptr<const re2::RE2> javaTagRegex_;
  std::shared_ptr<const re2::RE2> goTagRegex_;
  std::unordered_map<std::string, std::string> processMap_;
  std::map<std::string, std::vector<AppNameKey>> appNameMap_;
  std::string appNameDefault_;
  CmdlineSettings cmdline_;

  // Java and Python processes are named after the program in their arguments.
  static bool namedByArgs(const std::string& name);
  result::Status programFromArgs(const std::string& name, const std::vector<std::string>& args,
                                 ProcessInfo& rec) const;
  // Tag name, type, white and black lists and application name of rec.
  // Pod, container and tag of a process in a cluster: the pod's tag when the
  // index knows its pod, the node's otherwise.
  void placeInCluster(const K8sUID& ids, const ResourceLookup* resources, const std::string& hostTag,
                      ProcessInfo& rec) const;
  result::Status classify(ProcessInfo& rec, const std::string& localIP, const std::string& localPort) const;
  // The command line as reported: secrets masked, cut to the limit; empty when off.
  std::string commandLine(std::vector<std::string> args) const;

  struct Cached {
    uint64_t startTime = 0;
    Record record;
    int64_t goneSinceMs = 0;  // monotonic; 0 while the process lives
  };
  // Marks records whose process has gone and drops those gone long enough.
  void sweep(const procinfo::ProcFs& fs);

  std::chrono::milliseconds goneFor_{std::chrono::minutes(2)};
  std::chrono::milliseconds sweepEvery_{std::chrono::seconds(30)};
  int64_t lastSweepMs_ = 0;

  mutable std::mutex PMapLock;
  std::unordered_map<int32_t, Cached> processInfoMap_;
};

// The process-wide scanner of the worker and the listings.
Scanner& DefaultScanner();

}  // namespace morvia::tagutil
