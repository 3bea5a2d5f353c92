// The user-side session rows: the figures of one merged row and the keys it
// is reported under.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lib/util/hll/row_estimator.h"

namespace morvia::common {

inline constexpr int32_t kTypeSession = 1;
inline constexpr int32_t kTypeCloseEvent = 2;

// The figures of one row.
struct MetricsData {
  uint32_t SendCount = 0;
  uint32_t RecvCount = 0;
  uint64_t SendByte = 0;  // header overhead included
  uint64_t RecvByte = 0;
  std::string NatDaddr;
  std::string NatDaddrv6;
  uint32_t HeaderLen = 0;
  uint16_t Ether = 0;
  uint8_t Direction = 0;
  uint8_t Protocol = 0;
  // Latency and jitter over the row's samples, microseconds. The averages
  // are derived from the sums, never carried forward, so they do not drift.
  uint32_t MaxLatency = 0;
  uint32_t MinLatency = 0;
  uint32_t AvgLatency = 0;
  uint32_t MaxJitter = 0;
  uint32_t MinJitter = 0;
  uint32_t AvgJitter = 0;
  uint64_t LatencySum = 0;
  uint64_t JitterSum = 0;
  uint32_t Samples = 0;  // readings that carried a round-trip figure
  uint32_t RetransCount = 0;
  uint32_t LostCount = 0;
  uint32_t RowCount = 0;
  std::optional<hll::RowEstimator> Hll;  // distinct sessions merged into the row
  uint32_t Rto = 0;
  int32_t Type = 0;  // kTypeSession or kTypeCloseEvent
  int32_t NatFlag = 0;
  std::string CmdLine;
};

// Folds one round-trip sample into m; a zero latency is no sample.
void AddLatencySample(MetricsData& m, uint32_t latency, uint32_t jitter);
// Folds the samples of x into m.
void MergeLatency(MetricsData& m, const MetricsData& x);

// The key of a tagged row.
struct MergeKey {
  std::string LocalIP;
  uint16_t LocalPort = 0;
  std::string ForeignIP;
  uint16_t ForeignPort = 0;
  std::string Protocol;   // "TCP" or "UDP"
  std::string Direction;  // "UNKNOWN", "IN" or "OUT"
  std::string Pid;        // left empty
  std::string HostName;
  std::string ProcessName;
  std::string ProcessType;
  std::string AppName;
  std::string PodName;
  std::string ContainerName;
  std::string ForeignPodID;
  std::string ForeignContainerID;

  bool operator==(const MergeKey&) const = default;
};

// A tag-key row's key as views of texts held elsewhere: a row is found
// without building its key, which is built only for a new row.
struct MergeKeyView {
  std::string_view LocalIP;
  uint16_t LocalPort = 0;
  std::string_view ForeignIP;
  uint16_t ForeignPort = 0;
  std::string_view Protocol;
  std::string_view Direction;
  std::string_view Pid;
  std::string_view HostName;
  std::string_view ProcessName;
  std::string_view ProcessType;
  std::string_view AppName;
  std::string_view PodName;
  std::string_view ContainerName;
  std::string_view ForeignPodID;
  std::string_view ForeignContainerID;

  bool operator==(const MergeKeyView&) const = default;
};
MergeKeyView ViewOf(const MergeKey& k);
MergeKey KeyOf(const MergeKeyView& v);
// One pass over the key's bytes, eight at a time.
uint64_t HashOf(const MergeKeyView& v);

// One local endpoint.
struct TagKey {
  std::string IP;
  uint16_t Port = 0;
  std::string PodID;
  std::string ContainerID;

  bool operator==(const TagKey&) const = default;
};

// The tags of a local endpoint.
struct TagList {
  std::string ProcessType;
  std::string AppName;
  std::string HostName;
  std::string PodName;
  std::string ContainerName;
  int64_t LocalInBound = 0;

  bool operator==(const TagList&) const = default;
};

// A local endpoint as views: an entry is found without building its key.
struct TagKeyView {
  std::string_view IP;
  uint16_t Port = 0;
  std::string_view PodID;
  std::string_view ContainerID;
};
struct TagKeyHash {
  using is_transparent = void;
  std::size_t operator()(const TagKey& k) const;
  std::size_t operator()(const TagKeyView& k) const;
};
struct TagKeyEqual {
  using is_transparent = void;
  bool operator()(const TagKey& a, const TagKey& b) const { return a == b; }
  bool operator()(const TagKeyView& a, const TagKey& b) const {
    return a.Port == b.Port && a.IP == b.IP && a.PodID == b.PodID && a.ContainerID == b.ContainerID;
  }
  bool operator()(const TagKey& a, const TagKeyView& b) const { return (*this)(b, a); }
};

// "UNKNOWN", "IN" or "OUT"; other codes give "UNKNOWN".
const char* DirectionText(uint8_t direction);

}  // namespace morvia::common
