// The interval harvest: reads the kernel session maps, turns them into the
// interval's rows through the session merge, tags them and drives the trace
// pool; and the map-full check.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "bpf/losses.h"
#include "bpf/merge.h"
#include "bpf/objects.h"
#include "bpf/tagging.h"
#include "bpf/trace_sink.h"
#include "lib/logger/logger.h"

namespace morvia::bpf {

// The maps the harvest touches, borrowed from the loaded objects.
struct HarvestMaps {
  Map sessionStateMap, tcpStateMap, closeStateMap, udpSwitchIndex, udpSessionStateMap0, udpSessionStateMap1,
      mapClearCheck, lossCount, processRecordMap;
  // The programs whose skipped runs count as losses (their descriptors).
  std::vector<int> skipCounted;
  static HarvestMaps From(const BpfObjects& objects);
};

class Harvester {
 public:
  Harvester(SessionMerge& merge, SessionTagger& tagger, logger::Logger& log, TraceSink* trace = nullptr)
      : merge_(merge), tagger_(tagger), log_(log), trace_(trace) {}

  // One harvest; prev is the close-event table of the last one, the result
  // the table of this one. Ended sessions drained since the last harvest
  // count in this one.
  CloseEventTable intervalProcess(int64_t pcode, const HarvestMaps& maps, int sessionMerge, int natOption,
                                  CloseEventTable prev);
  // Takes what the kernel holds of ended sessions (close records, the idle
  // UDP map) into this interval, so the bounded maps empty far more often
  // than once per interval. prev is the last harvest's close-event table.
  void drainEnded(const HarvestMaps& maps, int sessionMerge, CloseEventTable& prev);
  // Drains that found a map at its capacity (its later inserts may have
  // failed), since the last take.
  uint64_t TakeFullDrains() { return std::exchange(fullDrains_, 0); }
  // What the kernel lost, counted there exactly, read at every drain.
  LossTally& Losses() { return losses_; }
  void SetTraceSink(TraceSink* t) { trace_ = t; }
  // Reports and clears the kernel's map-full marks.
  void mapOverCheck(const HarvestMaps& maps);

 private:
  SessionMerge& merge_;
  SessionTagger& tagger_;
  logger::Logger& log_;
  TraceSink* trace_;
  // This interval's close-event table, filled by drains and the harvest.
  CloseEventTable next_;
  // UDP readings drained since the last harvest, summed per kernel key: a
  // flow is one sample per interval however often its map is drained.
  SessionKeyMap<SessionStateValue> udpPending_;
  uint64_t fullDrains_ = 0;
  LossTally losses_;
};

}  // namespace morvia::bpf
