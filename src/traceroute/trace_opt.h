// The trace settings, read afresh from the configuration at every use.
#pragma once

#include <cstdint>

#include "lib/config/config.h"

namespace morvia::traceroute {

struct TraceOpt {
  int32_t onoff = 0;             // traceRoute
  int32_t topN = 5;              // traceTopN
  int32_t maxHop = 30;           // traceMaxHop
  int32_t measurementCount = 3;  // traceMeasurementCount
  int32_t defaultPort = -1;      // traceTcpSynPort; -1: the session's foreign port
  int32_t timeout = -1;          // traceTimeout, ms; -1: derived per destination
  int32_t parallelCount = 1;     // traceParallelCount
  int32_t channelSize = 1000;    // traceChannelSize
  int32_t channelLimit = 70;     // traceChannelLimitPercent: a percentage, not a count

  bool operator==(const TraceOpt&) const = default;
};

// The nine settings from `conf`, with their defaults for missing or
// malformed values.
TraceOpt GetTraceOpt(const config::Config& conf);
// The same from the process-wide configuration.
TraceOpt GetTraceOpt();

// The capture's overflow threshold: the percentage times whole hundreds of
// the queue size, so 70 and 1000 give 700 and any size below 100 gives 0.
int32_t ChannelLimit(int32_t channelSize, int32_t percent);

}  // namespace morvia::traceroute
