/*
 * Keeps the largest values with min-heaps: the root is the smallest record held, so one pop finds
 * the record a newcomer has to beat. AddData stamps each record with its ranking before add() sees
 * it, because Less reads that stamp to choose the field to compare. GetTopNData then drains both
 * heaps into one map.
 */
#include "traceroute/trace_priority_queue.h"

#include <algorithm>

#include "lib/logger/text.h"

namespace morvia::traceroute {

bool Queue::Less(const TraceData& i, const TraceData& j) {
  if (j.opt == kRankLatency) return i.Latency < j.Latency;
  return i.Jitter < j.Jitter;
}

namespace {

// std::*_heap build a max-heap: a reversed Less gives the min-heap.
bool greater(const TraceData& a, const TraceData& b) { return Queue::Less(b, a); }

}  // namespace

void Queue::Push(TraceData d) {
  heap_.push_back(std::move(d));
  std::push_heap(heap_.begin(), heap_.end(), greater);
}

TraceData Queue::Pop() {
  std::pop_heap(heap_.begin(), heap_.end(), greater);
  TraceData d = std::move(heap_.back());
  heap_.pop_back();
  return d;
}

void TracePriorityQueue::add(Queue& q, TraceData d) {
  if (topN_ <= 0) return;
  if (q.Len() < static_cast<size_t>(topN_)) {
    q.Push(std::move(d));
    return;
  }
  TraceData smallest = q.Pop();
  // With topN 2 and the values 5 and 9 held, a 7 replaces the popped 5, while a 4 puts the 5 back.
  q.Push(Queue::Less(smallest, d) ? std::move(d) : std::move(smallest));
}

void TracePriorityQueue::AddData(TraceData latency, TraceData jitter) {
  latency.opt = kRankLatency;
  add(latencyQ_, std::move(latency));
  jitter.opt = kRankJitter;
  add(jitterQ_, std::move(jitter));
}

std::map<std::string, TraceData> TracePriorityQueue::GetTopNData() {
  std::map<std::string, TraceData> m;
  for (Queue* q : {&latencyQ_, &jitterQ_}) {
    while (!q->Empty()) {
      TraceData d = q->Pop();
      // Pops come in rising order, so among records of one ranking with the same key the largest
      // stays.
      m[logger::Sprintf("%s_%d", d.ForeignIP, d.ForeignPort)] = std::move(d);
    }
  }
  return m;
}

}  // namespace morvia::traceroute
