// Session tagging and the minute report: every merged row gets its address
// texts and owning process, is folded into the minute's tag-key tables and
// the tag list, offered to the trace pool and copied to the raw session log;
// once a minute the tables go out as the two report packs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "bpf/merge.h"
#include "bpf/objects.h"
#include "bpf/trace_sink.h"
#include "common/raw_data.h"
#include "common/tag_data.h"
#include "common/tag_mapping.h"
#include "lib/logger/logger.h"
#include "lib/util/result/result.h"
#include "util/netstats/netstats.h"
#include "util/tagutil/cgroup.h"
#include "util/tagutil/resources.h"
#include "util/tagutil/scanner.h"

namespace morvia::bpf {

// The options the tagging reads from the option store.
struct TaggingOptions {
  bool excludeHostLocal = false;
  int tagFoldRecType = 1;
  std::string foldVer;
  std::string hostName;
  std::string publicIP;
  bool k8s = false;
};

using TagListTable = std::unordered_map<common::TagKey, common::TagList, common::TagKeyHash, common::TagKeyEqual>;
// Address -> name, for the fixed entries of the tag list.
using AddressNames = std::map<std::string, std::string>;

struct TagInfo {
  std::shared_ptr<common::RawData> raw;
  int natFlag = 0;
};

// True when both ends are local and the NAT destination, if any, is too.
bool isHostLocal(const common::Tuple& t, const std::function<bool(std::string_view)>& isLocalIP);

class SessionTagger {
 public:
  SessionTagger(TaggingOptions opt, SessionMerge& merge, tagutil::Scanner& scanner,
                const tagutil::ResourceLookup* resources, logger::Logger& log);

  // What the tagging uses beside the merge tables; each may stay unset.
  void SetSnapshots(const netstats::Netstats* s) { snapshots_ = s; }
  void SetTraceSink(TraceSink* t) { trace_ = t; }
  void SetRawQueue(common::RawDataQueue* q) { raw_ = q; }
  void SetTagMapping(common::TagMappingTable t) { tagMapping_ = std::move(t); }
  void SetEniMap(std::function<std::shared_ptr<const AddressNames>()> f) { eniMap_ = std::move(f); }
  void SetNodeList(std::function<std::optional<AddressNames>()> f) { nodeList_ = std::move(f); }
  // How long one harvest may wait in total for room in a full raw-log queue.
  void SetRawWaitBudget(std::chrono::milliseconds b) { rawWaitBudget_ = b; }

  // Called at the start and at the end of each harvest's tagging pass.
  void BeginPass();
  void EndPass();
  // Describes a process when one of its sessions is first seen, so that rows
  // tagged after it exited still carry its names (kept until the next pass ends).
  void LearnProcess(uint32_t pid);
  // The kernel's records of the processes that made sessions (name and
  // arguments), for processes gone before they could be read; set while a
  // drain or harvest runs.
  void SetProcessRecords(const Map* m) { processRecords_ = m; }
  result::Status sessionCheck(const ProcessSessionKey& k, common::MetricsData row, int natOption);
  result::Result<TagInfo> getSessionTagInfo(const ProcessSessionKey& k, const std::string& direction,
                                            const std::string& natIPv4, const std::string& natIPv6);
  void mergeTag(const common::Tuple& t, const tagutil::ProcessInfo& info, common::MetricsData& row,
                int natOption, const std::string& direction);
  void mergeTagUdp(const common::Tuple& t, const tagutil::ProcessInfo& info, common::MetricsData& row,
                   int natOption, const std::string& direction);
  // The minute report.
  void sendTagData(int64_t pcode);

  // Sessions dropped as host-local since the last take.
  std::atomic<uint64_t>& ExcludedHostLocalCount() { return excludedHostLocalCount_; }
  uint64_t RawDropped() const { return rawDropped_; }
  std::array<TagListTable, 2> TagListMap;
  const TaggingOptions& Options() const { return opt_; }

 private:
  void tagInto(int category, const common::Tuple& t, const tagutil::ProcessInfo& info,
               common::MetricsData& row, int natOption, const std::string& direction);
  void queueRaw(std::shared_ptr<common::RawData> raw);
  // The process read now; one gone is described by what was learned while
  // it ran, else by the kernel's record of it, else the placeholder.
  result::Result<tagutil::Scanner::Record> describe(int32_t pid, const std::string& localIP,
                                                    const std::string& localPort);

  TaggingOptions opt_;
  SessionMerge& merge_;
  tagutil::Scanner& scanner_;
  const tagutil::ResourceLookup* resources_;
  logger::Logger& log_;
  const netstats::Netstats* snapshots_ = nullptr;
  TraceSink* trace_ = nullptr;
  common::RawDataQueue* raw_ = nullptr;
  common::TagMappingTable tagMapping_;
  std::function<std::shared_ptr<const AddressNames>()> eniMap_;
  std::function<std::optional<AddressNames>()> nodeList_;
  std::atomic<uint64_t> excludedHostLocalCount_{0};
  std::chrono::milliseconds rawWaitBudget_{2000};
  std::chrono::steady_clock::time_point rawDeadline_{};
  // Process descriptions of this pass, by process id.
  std::unordered_map<int32_t, result::Result<tagutil::Scanner::Record>> scans_;
  // Descriptions taken while the processes ran, by process id.
  std::unordered_map<int32_t, tagutil::Scanner::Record> learned_;
  const Map* processRecords_ = nullptr;
  tagutil::CgroupDirectory cgroups_;
  uint64_t rawDropped_ = 0;
  uint64_t rawDroppedLogged_ = 0;
  // The minute report's records, reused so their column buffers stop growing.
  common::TagData report_;
  common::TagListData tagList_;
};

// Lends the kernel's process records to the tagger for one drain or harvest.
class ProcessRecordsInUse {
 public:
  ProcessRecordsInUse(SessionTagger& t, const Map& records) : t_(t) {
    if (records.valid()) t_.SetProcessRecords(&records);
  }
  ~ProcessRecordsInUse() { t_.SetProcessRecords(nullptr); }
  ProcessRecordsInUse(const ProcessRecordsInUse&) = delete;
  ProcessRecordsInUse& operator=(const ProcessRecordsInUse&) = delete;

 private:
  SessionTagger& t_;
};

}  // namespace morvia::bpf
