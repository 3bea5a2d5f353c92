// The column-wise minute reports: one row per merged session key
// ("npm_process_tag_data") and one per local endpoint
// ("npm_process_tag_list"), with optional fold ids.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/session_records.h"
#include "lib/lang/pack/tag_count_pack.h"
#include "lib/lang/value/list_value.h"
#include "lib/util/result/result.h"

namespace morvia::common {

inline constexpr const char* kTagDataCategory = "npm_process_tag_data";
inline constexpr const char* kTagListCategory = "npm_process_tag_list";

// Folding settings shared by both records.
struct FoldSettings {
  int32_t oid = 0;
  std::string ver;
  std::string oname;
  bool fold = false;
};

class TagData {
 public:
  using ListPtr = std::shared_ptr<value::ListValue>;

  // Object id, version text and object name; switches folding on.
  void SetFold(int32_t oid, std::string ver, std::string oname);
  // Appends one row; mode 1 allows the latency block for TCP rows.
  void Add(const MergeKey& key, const MetricsData& m, int mode);

  int64_t Count() const { return count_; }
  bool HasCmdLine() const { return hasCmdLine_; }
  const FoldSettings& Fold() const { return fold_; }
  // About the bytes the rows take in the pack.
  std::size_t ApproxBytes() const { return bytes_; }

  // The pack of the rows added so far; time 0 is now.
  std::shared_ptr<pack::TagCountPack> buildTagCountPack(int64_t pcode, int32_t oid, int64_t time = 0) const;
  // Queues the pack on the secure session: "td count zero" without rows,
  // "secure err" while the session has no project code or object id. The
  // parts of one report share their time.
  result::Status SendTagData(int64_t pcode, int64_t time = 0) const;

  ListPtr Protocol = mk(), ProcessType = mk(), AppName = mk(), HostName = mk(), PodName = mk(),
          ContainerName = mk(), CmdLine = mk(), Direction = mk(), LocalIP = mk(), LocalPort = mk(),
          ForeignIP = mk(), ForeignPort = mk(), ForeignPodId = mk(), ForeignContainerId = mk();
  ListPtr RowCount = mk(), SendCount = mk(), RecvCount = mk(), SendByte = mk(), RecvByte = mk(),
          SessionCount = mk(), SessionCountLogBits = mk();
  ListPtr MaxLatency = mk(), MinLatency = mk(), AvgLatency = mk(), TotLatency = mk(), MaxJitter = mk(),
          MinJitter = mk(), AvgJitter = mk(), TotJitter = mk(), RetransCount = mk(), LostCount = mk(),
          Rto = mk();
  ListPtr Type = mk();
  ListPtr NatFlag = mk(), NatIP = mk();
  ListPtr Id = mk();

 private:
  static ListPtr mk() { return std::make_shared<value::ListValue>(); }

  int64_t count_ = 0;
  FoldSettings fold_;
  bool hasCmdLine_ = false;
  std::size_t bytes_ = 0;
};

class TagListData {
 public:
  using ListPtr = std::shared_ptr<value::ListValue>;

  void SetFold(int32_t oid, std::string ver, std::string oname);
  void Add(const TagKey& key, const TagList& list);

  int64_t Count() const { return count_; }
  const FoldSettings& Fold() const { return fold_; }
  std::size_t ApproxBytes() const { return bytes_; }

  std::shared_ptr<pack::TagCountPack> buildTagListPack(int64_t pcode, int32_t oid, int64_t time = 0) const;
  result::Status SendTagListData(int64_t pcode, int64_t time = 0) const;

  ListPtr ForeignIP = mk(), ForeignPort = mk(), ForeignPodId = mk(), ForeignContainerId = mk(),
          ProcessType = mk(), AppName = mk(), HostName = mk(), LocalInBound = mk(), PodName = mk(),
          ContainerName = mk();
  ListPtr Id = mk();

 private:
  static ListPtr mk() { return std::make_shared<value::ListValue>(); }

  int64_t count_ = 0;
  FoldSettings fold_;
  std::size_t bytes_ = 0;
};

// Rows go into a new part once a part holds about this many bytes: well
// below the send limit of a pack and the read limit of a frame.
inline constexpr std::size_t kReportPartBytes = 2 << 20;

std::unique_ptr<TagData> NewTagData();
std::unique_ptr<TagListData> NewTagListData();

// Row ids the collector folds equal keys by: CRC-32 of the key's encoding.
int32_t foldID(int32_t oid, const MergeKey& key);
int32_t foldListID(int32_t oid, const TagKey& key);

}  // namespace morvia::common
