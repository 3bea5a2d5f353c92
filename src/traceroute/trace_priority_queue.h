// The two rankings of the trace pool: min-heaps that keep the topN records
// with the largest latency, and the largest jitter, offered since they were
// last emptied.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "traceroute/trace_data.h"

namespace morvia::traceroute {

// A binary min-heap of records. Entries are compared by the ranking of the
// entry on the right: latency when its opt is kRankLatency, else jitter.
class Queue {
 public:
  static bool Less(const TraceData& i, const TraceData& j);

  void Push(TraceData d);
  TraceData Pop();  // the smallest; the queue must not be empty
  const TraceData& Top() const { return heap_.front(); }
  size_t Len() const { return heap_.size(); }
  bool Empty() const { return heap_.empty(); }

 private:
  std::vector<TraceData> heap_;
};

class TracePriorityQueue {
 public:
  explicit TracePriorityQueue(int32_t topN) : topN_(topN) {}

  // Ranks the first record by latency and the second by jitter; a value
  // equal to the smallest held does not displace it.
  void AddData(TraceData latency, TraceData jitter);
  // One record per "<ForeignIP>_<ForeignPort>", the jitter ranking's record
  // winning over the latency ranking's; both rankings are empty afterwards.
  std::map<std::string, TraceData> GetTopNData();

  int32_t TopN() const { return topN_; }
  const Queue& LatencyQ() const { return latencyQ_; }
  const Queue& JitterQ() const { return jitterQ_; }

 private:
  void add(Queue& q, TraceData d);

  Queue latencyQ_;
  Queue jitterQ_;
  int32_t topN_;
};

}  // namespace morvia::traceroute
