// The trace pool as the harvest drives it.
#pragma once

#include "traceroute/trace_data.h"

namespace morvia::bpf {

class TraceSink {
 public:
  virtual ~TraceSink() = default;
  // Two separate, equal records of one outbound session.
  virtual void PutTraceRequest(traceroute::TraceData latency, traceroute::TraceData jitter) = 0;
  // Dispatches the interval's selection.
  virtual void Iterator() = 0;
  // Takes up the trace settings as they are in the configuration now.
  virtual void Reload() = 0;
};

}  // namespace morvia::bpf
