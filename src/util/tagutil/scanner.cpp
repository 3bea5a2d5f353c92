/*
 * Builds process descriptions in a fixed sequence: name, optional command line, cluster placement,
 * language detection, then tag, type, list check and application name. Later steps read what
 * earlier ones wrote into the record, so the sequence matters. Live processes are read through
 * procinfo and their records cached by process id, while ended ones are described from data the
 * caller supplies and are not cached. PMapLock guards the cache and its eviction settings; the
 * rule fields have no lock of their own, so rules must not be installed during a scan.
 */
#include "util/tagutil/scanner.h"

#include <unistd.h>

#include "util/tagutil/cgroup.h"
#include "util/tagutil/cmdline_redact.h"
#include "util/tagutil/language.h"
#include "util/tagutil/regex.h"

namespace morvia::tagutil {

using result::Error;
using result::Result;
using result::Status;

const std::vector<std::string> kJavaKeywords = {"spring", "kafka", "zookeeper"};
const std::vector<std::string> kGoKeywords = {"gin",   "sarama", "chi",     "gorm",
                                              "fiber", "redigo", "gorilla", "fasthttp"};

namespace {

std::string baseName(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// An empty rule field is a wildcard.
bool matches(const std::string& want, const std::string& have) { return want.empty() || want == have; }

// A steady clock keeps eviction ages right when the wall clock is changed.
int64_t monotonicMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string CutCmdline(std::string s, int limit) {
  std::size_t max = limit < 1 ? 256 : static_cast<std::size_t>(limit);
  if (s.size() <= max) return s;
  // s[cut] is the first byte to be dropped; while it is a UTF-8 continuation byte the cut moves
  // back. With limit 4, "abc" followed by the two bytes C3 A9 is cut at 3, leaving "abc".
  std::size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  s.resize(cut);
  return s;
}

std::string GetHostName() {
  // The call is told of one byte less than the buffer has, so the last zero survives even if a
  // truncated name comes back unterminated.
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

Scanner::Scanner(std::string procRoot)
    : procRoot_(std::move(procRoot)),
      javaTagRegex_(CompileJoined(kJavaKeywords, nullptr)),
      goTagRegex_(CompileJoined(kGoKeywords, nullptr)) {}

Scanner::~Scanner() = default;

procinfo::ProcFs Scanner::Fs() const {
  return procRoot_.empty() ? procinfo::ProcFs::FromEnv() : procinfo::ProcFs(procRoot_);
}

// An empty pattern list compiles, but it matches only the empty string, which NonEmptyMatch treats
// as no match; names then serve as their own tags.
bool Scanner::SetTagRegex(const std::vector<std::string>& patterns, std::string* err) {
  tagRegex_ = CompileJoined(patterns, err);
  return tagRegex_ != nullptr;
}

void Scanner::SetProcessList(const std::vector<std::string>& white, const std::vector<std::string>& black,
                             std::string* whiteErr, std::string* blackErr) {
  whiteList_ = nullptr;
  // This follows the list given, not the compiled result: a list that fails to compile leaves
  // whiteList_ null with processAll_ false, and CheckLists then refuses every tag.
  processAll_ = white.empty();
  if (!white.empty()) whiteList_ = CompileJoined(white, whiteErr);
  blackList_ = black.empty() ? nullptr : CompileJoined(black, blackErr);
}

void Scanner::SetMappingTableProcessType(const std::map<std::string, std::vector<std::string>>& types) {
  // The built-in words go in first so that the installed types can override them. A word listed
  // under two types ends with the one that sorts later: "db" and "web" both naming "x" gives
  // "web".
  for (const auto& k : kJavaKeywords) processMap_[k] = k;
  for (const auto& k : kGoKeywords) processMap_[k] = k;
  for (const auto& [type, words] : types) {
    for (const auto& w : words) processMap_[w] = type;
  }
  javaTagRegex_ = CompileJoined(kJavaKeywords, nullptr);
  goTagRegex_ = CompileJoined(kGoKeywords, nullptr);
}

void Scanner::SetAppNames(std::map<std::string, std::vector<AppNameKey>> rules, std::string appNameDefault) {
  appNameMap_ = std::move(rules);
  appNameDefault_ = std::move(appNameDefault);
}

void Scanner::ResetCache() {
  // Declared before the lock, so the old records are destroyed after the mutex is released.
  std::unordered_map<int32_t, Cached> fresh;
  std::lock_guard lk(PMapLock);
  processInfoMap_.swap(fresh);
}

std::size_t Scanner::CachedCount() const {
  std::lock_guard lk(PMapLock);
  return processInfoMap_.size();
}

void Scanner::SetEviction(std::chrono::milliseconds goneFor, std::chrono::milliseconds sweepEvery) {
  std::lock_guard lk(PMapLock);
  goneFor_ = goneFor;
  sweepEvery_ = sweepEvery;
}

void Scanner::sweep(const procinfo::ProcFs& fs) {
  const int64_t now = monotonicMillis();
  {
    std::lock_guard lk(PMapLock);
    // Zero means no sweep has run yet. Setting the time under the same lock keeps a second caller
    // from starting a sweep in the same interval.
    if (lastSweepMs_ != 0 && now - lastSweepMs_ < sweepEvery_.count()) return;
    lastSweepMs_ = now;
  }
  // Liveness is read without the lock; the marks are applied under it.
  std::vector<std::pair<int32_t, uint64_t>> live;
  {
    std::lock_guard lk(PMapLock);
    live.reserve(processInfoMap_.size());
    for (const auto& [pid, c] : processInfoMap_) {
      // Records already marked keep their first mark, from which their age is counted.
      if (c.goneSinceMs == 0) live.emplace_back(pid, c.startTime);
    }
  }
  std::vector<int32_t> gone;
  for (const auto& [pid, start] : live) {
    auto proc = procinfo::Process::Open(fs, pid);
    auto now_start = proc ? proc->StartTime() : result::Result<uint64_t>(proc.error());
    // A different start time means the id now belongs to another process, so the recorded one is
    // gone too.
    if (!now_start || *now_start != start) gone.push_back(pid);
  }
  std::lock_guard lk(PMapLock);
  for (int32_t pid : gone) {
    auto it = processInfoMap_.find(pid);
    if (it != processInfoMap_.end() && it->second.goneSinceMs == 0) it->second.goneSinceMs = now;
  }
  for (auto it = processInfoMap_.begin(); it != processInfoMap_.end();) {
    // The age runs from the sweep that noticed the loss, not from the exit. With the defaults, a
    // mark set at 1000 ms is dropped by the first sweep at 121000 ms or later.
    if (it->second.goneSinceMs != 0 && now - it->second.goneSinceMs >= goneFor_.count()) {
      it = processInfoMap_.erase(it);
    } else {
      ++it;
    }
  }
}

// The tag is the matched part only: with the pattern "kafka", "my-kafka-broker" gets the tag
// "kafka".
std::string Scanner::TagName(const std::string& processName) const {
  std::string_view m = NonEmptyMatch(tagRegex_.get(), processName);
  return m.empty() ? processName : std::string(m);
}

std::string Scanner::TypeOf(const std::string& tagName) const {
  auto it = processMap_.find(tagName);
  return it == processMap_.end() ? tagName : it->second;
}

// The white list admits first and the black list is applied after it, so a tag matching both is
// refused.
Status Scanner::CheckLists(const std::string& tagName) const {
  if (!processAll_ && NonEmptyMatch(whiteList_.get(), tagName).empty())
    return Error{"Check White List : " + tagName};
  if (!NonEmptyMatch(blackList_.get(), tagName).empty()) return Error{"Check Black List : " + tagName};
  return {};
}

std::string Scanner::AppNameFor(const std::string& hostTag, const std::string& processType,
                                const std::string& tagName, const std::string* ip, const std::string* port) const {
  // The first matching rule wins. Applications are tried in sorted order of name, so a broad rule
  // under "a" hides a narrower one under "b".
  for (const auto& [name, keys] : appNameMap_) {
    for (const auto& k : keys) {
      bool ipOk = ip ? matches(k.IP, *ip) : k.IP.empty();
      bool portOk = port ? matches(k.Port, *port) : k.Port.empty();
      if (ipOk && portOk && matches(k.HostName, hostTag) && matches(k.ProcessType, processType) &&
          matches(k.ProcessTag, tagName))
        return name;
    }
  }
  // "process_type" and "host_tag" are keywords here; any other non-empty default is itself the
  // application name.
  if (appNameDefault_ == "process_type") return processType;
  if (appNameDefault_.empty() || appNameDefault_ == "host_tag") return hostTag;
  return appNameDefault_;
}

Scanner::Record Scanner::ReturnTemporaryProcess(const std::string& hostTag, bool k8s) const {
  auto rec = std::make_shared<ProcessInfo>();
  rec->Pid = -1;
  rec->ProcessName = rec->ProcessTagName = rec->ProcessType = kTemporaryProcess;
  std::string tag = k8s ? hostTag + "[default][node]" : hostTag;
  // The same choice of default as in AppNameFor, but the application rules are not consulted.
  if (appNameDefault_ == "process_type") {
    rec->AppName = kTemporaryProcess;
  } else if (appNameDefault_.empty() || appNameDefault_ == "host_tag") {
    rec->AppName = tag;
  } else {
    rec->AppName = appNameDefault_;
  }
  return rec;
}

bool Scanner::namedByArgs(const std::string& name) {
  // "java" must match exactly, while "python" may stand anywhere, as in "python3".
  return name == "java" || name.find("python") != std::string::npos;
}

Status Scanner::programFromArgs(const std::string& name, const std::vector<std::string>& args,
                                ProcessInfo& rec) const {
  if (name == "java") {
    std::string javaName = JavaName(args);
    rec.ProcessName = javaName;
    // The keyword and the name are joined without a separator: "kafka-server.jar" gives
    // "kafkakafka-server.jar".
    rec.AddInfoType = std::string(NonEmptyMatch(javaTagRegex_.get(), javaName)) + javaName;
    rec.LanguageType = "java";
    return {};
  }
  // Returning before rec is changed lets callers ignore the status and keep the original process
  // name.
  if (args.size() < 2) return Error{"Python Name error"};
  rec.ProcessName = baseName(args[1]);
  rec.LanguageType = "python";
  return {};
}

Status Scanner::ProcessPostInfo(int32_t pid, const std::string& name, const procinfo::Process& proc,
                                ProcessInfo& rec) const {
  (void)pid;  // the process is reached through its handle
  if (namedByArgs(name)) {
    auto args = proc.CmdlineSlice();
    if (!args) return args.error();
    return programFromArgs(name, *args, rec);
  }
  auto exe = proc.Exe();
  // An unreadable executable link gives an empty path, which normally ends at the base name test
  // below with no language set.
  std::string path = exe ? *exe : std::string();
  if (path.find("python") != std::string::npos) {
    rec.LanguageType = "python";
    return {};
  }
  // An executable path containing "bash" under another process name is taken for a script. A
  // process named "bash" is inspected as a binary instead.
  if (path.find("bash") == std::string::npos || name == "bash") {
    if (baseName(path) != name) return {};
    auto f = proc.OpenExe();
    if (!f) return f.error();
    auto facts = InspectElf(f->Get(), goTagRegex_.get());
    if (!facts) return facts.error();
    // The Go note is tested first, so a binary carrying both notes counts as Go.
    if (facts->goBuildId) {
      rec.LanguageType = "go";
      rec.AddInfoType = facts->goTag;
    } else if (facts->gnuBuildId) {
      rec.LanguageType = "c/c++";
    }
    return {};
  }
  rec.LanguageType = "bash script";
  return {};
}

Result<Scanner::Record> Scanner::ProcessScan(int32_t pid, const std::string& hostTag, const std::string& localIP,
                                             const std::string& localPort, bool k8s,
                                             const ResourceLookup* resources, logger::Logger& log) {
  procinfo::ProcFs fs = Fs();
  sweep(fs);
  auto proc = procinfo::Process::Open(fs, pid);
  if (!proc) return ReturnTemporaryProcess(hostTag, k8s);
  auto startTime = proc->StartTime();
  if (!startTime) return ReturnTemporaryProcess(hostTag, k8s);
  auto name = proc->Name();
  if (!name) return ReturnTemporaryProcess(hostTag, k8s);
  {
    // The start time tells a process that took a dead one's id; the name,
    // one that ran another program since.
    std::lock_guard lk(PMapLock);
    auto it = processInfoMap_.find(pid);
    if (it != processInfoMap_.end() && it->second.startTime == *startTime &&
        it->second.record->ProcessName == *name)
      return it->second.record;
  }

  auto rec = std::make_shared<ProcessInfo>();
  rec->Pid = pid;
  rec->ProcessName = *name;
  if (cmdline_.enabled) {
    if (auto args = proc->CmdlineSlice()) rec->CmdLine = commandLine(std::move(*args));
  }

  rec->HostName = hostTag;
  if (k8s) {
    // A failed search yields empty ids, which place the process on the node.
    auto ids = SearchK8SUID(*proc, log);
    placeInCluster(ids ? *ids : K8sUID{}, resources, hostTag, *rec);
  }

  (void)ProcessPostInfo(pid, *name, *proc, *rec);
  // This must follow both placement and language detection: the tag is derived from ProcessName,
  // and the application rules compare HostName. A refused process is not cached, so a later scan
  // evaluates it again.
  if (auto st = classify(*rec, localIP, localPort); !st) return st.error();

  std::lock_guard lk(PMapLock);
  // Replaces whatever record an earlier process left under this id; the zero marks the new one as
  // alive.
  processInfoMap_[pid] = Cached{*startTime, rec, 0};
  return Record(rec);
}

void Scanner::placeInCluster(const K8sUID& ids, const ResourceLookup* resources, const std::string& hostTag,
                             ProcessInfo& rec) const {
  static const NoResources none;
  const ResourceLookup& res = resources ? *resources : none;
  rec.PodID = ids.PodID;
  rec.ContainerID = ids.ContainerID;
  // An empty id names nothing, even if the index holds an entry under it.
  std::optional<K8sResource> pod, ctr;
  if (!rec.PodID.empty()) pod = res.GetPod(rec.PodID);
  if (!rec.ContainerID.empty()) ctr = res.GetContainer(rec.ContainerID);
  if (pod) {
    rec.PodName = pod->ResourceName;
    rec.Namespace = pod->Namespace;
    // A pod "api" in namespace "shop" gives "api[shop][pod]"; an unknown pod on host "n1" gives
    // "n1[default][node]".
    rec.HostName = pod->ResourceName + "[" + pod->Namespace + "][pod]";
  } else {
    rec.HostName = hostTag + "[default][node]";
  }
  if (ctr) rec.ContainerName = ctr->ResourceName;
}

Status Scanner::classify(ProcessInfo& rec, const std::string& localIP, const std::string& localPort) const {
  // The type is looked up by tag, so the tag must be set first. On refusal both stay set but
  // AppName is not filled.
  rec.ProcessTagName = TagName(rec.ProcessName);
  rec.ProcessType = TypeOf(rec.ProcessTagName);
  if (auto st = CheckLists(rec.ProcessTagName); !st) return st;
  rec.AppName = AppNameFor(rec.HostName, rec.ProcessType, rec.ProcessTagName, &localIP, &localPort);
  return {};
}

std::string Scanner::commandLine(std::vector<std::string> args) const {
  if (!cmdline_.enabled) return {};
  // args is a private copy, so masking does not reach the list DescribeGone still needs. It comes
  // before the cut so that whole arguments are examined.
  RedactSecrets(args);
  return CutCmdline(procinfo::JoinArgs(args), cmdline_.maxLen);
}

Result<Scanner::Record> Scanner::DescribeGone(int32_t pid, const std::string& comm,
                                              const std::vector<std::string>& args, const K8sUID& ids,
                                              const std::string& hostTag, const std::string& localIP,
                                              const std::string& localPort, bool k8s,
                                              const ResourceLookup* resources) const {
  auto rec = std::make_shared<ProcessInfo>();
  rec->Pid = pid;
  rec->ProcessName = procinfo::CompleteName(comm, args);
  rec->CmdLine = commandLine(args);
  rec->HostName = hostTag;
  if (k8s) placeInCluster(ids, resources, hostTag, *rec);
  // With no executable to open, only Java and Python are recognised; for other processes
  // LanguageType stays empty.
  if (namedByArgs(rec->ProcessName)) (void)programFromArgs(rec->ProcessName, args, *rec);
  if (auto st = classify(*rec, localIP, localPort); !st) return st.error();
  return Record(rec);
}

Scanner& DefaultScanner() {
  // Built on the first call and shared afterwards, so rules installed through it also apply to the
  // listings.
  static Scanner scanner;
  return scanner;
}

}  // namespace morvia::tagutil
