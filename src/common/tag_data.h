// The column-wise minute reports: one row per merged session key
// ("npm_process_tag_data") and one per local endpoint
// ("npm_process_tag_list"), with optional fold ids.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/session_records.h"
#include "lib/lang/pack/encoded_tag_count_pack.h"
#include "lib/lang/value/list_writer.h"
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

// Columns are written as the rows are added, straight into one byte buffer
// per column; the buffers are kept across Clear, so a record reused for
// every report stops growing.
class TagData {
 public:
  // Object id, version text and object name; switches folding on.
  void SetFold(int32_t oid, std::string ver, std::string oname);
  // Appends one row; mode 1 allows the latency block for TCP rows.
  void Add(const MergeKey& key, const MetricsData& m, int mode);
  // Drops the rows (folding stays as set), keeps the buffers.
  void Clear();

  int64_t Count() const { return count_; }
  bool HasCmdLine() const { return hasCmdLine_; }
  const FoldSettings& Fold() const { return fold_; }
  // About the bytes the rows take in the pack.
  std::size_t ApproxBytes() const { return bytes_; }

  // The pack of the rows added so far; time 0 is now.
  std::shared_ptr<pack::EncodedTagCountPack> buildTagCountPack(int64_t pcode, int32_t oid,
                                                               int64_t time = 0) const;
  // Queues the pack on the secure session: "td count zero" without rows,
  // "secure err" while the session has no project code or object id. The
  // parts of one report share their time.
  result::Status SendTagData(int64_t pcode, int64_t time = 0) const;

  enum Column {
    kProtocol, kProcessType, kAppName, kHostName, kPodName, kContainerName, kCmdLine, kDirection,
    kForeignIP, kForeignPort, kLocalIP, kLocalPort, kForeignPodId, kForeignContainerId,
    kRowCount, kSendCount, kRecvCount, kSendByte, kRecvByte, kSessionCount, kSessionCountLogBits,
    kMaxLatency, kMinLatency, kAvgLatency, kMaxJitter, kMinJitter, kAvgJitter, kRetransCount, kLostCount,
    kTotLatency, kTotJitter, kRto, kType, kNatFlag, kNatIP, kId, kColumns
  };

 private:
  std::array<value::ListWriter, kColumns> columns_;
  int64_t count_ = 0;
  FoldSettings fold_;
  bool hasCmdLine_ = false;
  std::size_t bytes_ = 0;
};

class TagListData {
 public:
  void SetFold(int32_t oid, std::string ver, std::string oname);
  void Add(const TagKey& key, const TagList& list);
  void Clear();

  int64_t Count() const { return count_; }
  const FoldSettings& Fold() const { return fold_; }
  std::size_t ApproxBytes() const { return bytes_; }

  std::shared_ptr<pack::EncodedTagCountPack> buildTagListPack(int64_t pcode, int32_t oid, int64_t time = 0) const;
  result::Status SendTagListData(int64_t pcode, int64_t time = 0) const;

  enum Column {
    kForeignIP, kForeignPort, kForeignPodId, kForeignContainerId, kProcessType, kAppName, kHostName,
    kPodName, kContainerName, kLocalInBound, kId, kColumns
  };

 private:
  std::array<value::ListWriter, kColumns> columns_;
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
