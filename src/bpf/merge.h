// The session merge: kernel readings become per-interval figures, folded
// into the interval's session-key table and the minute's tag-key tables.
// Used by the scheduler thread only.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "bpf/preexisting.h"
#include "bpf/records.h"
#include "bpf/row_table.h"
#include "bpf/session_key.h"
#include "bpf/tag_merge_table.h"
#include "common/session_records.h"

namespace morvia::bpf {

// One interval's reading of a kernel entry.
struct stateData {
  SessionStateValue SessionState;
  TCPStateValue TcpState;
};

using CloseEventTable = RowKeyMap<stateData>;

// The last readings of an open TCP session: its counters and its TCP figures
// (kept together, one lookup per event).
struct LastReading {
  SessionStateValue session;
  TCPStateValue tcp;
};

inline constexpr int kEventOpen = 1;   // an open TCP session
inline constexpr int kEventClose = 2;  // a TCP close record or a UDP entry
inline constexpr int kCategoryTcp = 0;
inline constexpr int kCategoryUdp = 1;
inline constexpr uint32_t kHllLog2m = 10;

// 64-bit FNV-1a.
uint64_t getByteHash(std::span<const uint8_t> bytes);
// Counters of cur minus last (0 where they went backwards); the rest from cur.
SessionStateValue diffSessionState(const SessionStateValue& cur, const SessionStateValue& last);
// The key with the port of the side that varies per connection set to 0.
ProcessSessionKey MergedKey(const ProcessSessionKey& k, uint8_t direction, int sessionMerge);

class SessionMerge {
 public:
  // The counter step: returns the protocol and whether the reading is only a
  // baseline (a TCP session that was open before the probes saw it begin).
  std::pair<uint8_t, bool> getSessionState(stateData& out, int eventType, const ProcessSessionKey& k,
                                           const SessionStateValue& cur, const LastReading* last);
  void getTcpState(stateData& out, const TCPStateValue& figures, const LastReading* last);
  // The event step; the row key, or an all-zero key when nothing merged.
  // A close event also ends the key's history (its last readings go).
  RowKey checkSessionEventMerge(const TCPStateValue& tcp, int sessionMerge, int eventType,
                                           CloseEventTable* table, const ProcessSessionKey& k,
                                           const SessionStateValue& cur);
  void MergeFuncSessionkey(const stateData& d, std::optional<hll::RowEstimator> h, int32_t type,
                           const RowKey& row);
  // The row is taken: its estimator moves into the table rather than being copied.
  void MergeFuncTagkey(int category, common::MergeKey key, common::MetricsData row);
  // The same for a key given as views: the row's estimator is taken (row
  // keeps the rest), cmdLine stands for the row's command line.
  void MergeTagRow(int category, const common::MergeKeyView& key, common::MetricsData& row,
                   std::string_view cmdLine);
  // Ends a key's history.
  void Forget(const ProcessSessionKey& k);

  RowTable<common::MetricsData> mergeDataMap;
  std::array<TagMergeTable, 2> tagMergeDataMap;
  SessionKeyMap<LastReading> oldDataMap;  // TCP keys only
  PreexistingSessions preexisting;
};

}  // namespace morvia::bpf
