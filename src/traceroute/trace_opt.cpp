/*
 * Maps configuration keys to trace settings and computes the capture threshold from two of them.
 * Values are passed on as read, with no range check here.
 */
#include "traceroute/trace_opt.h"

#include "lib/config/conffile/get_config.h"

namespace morvia::traceroute {

TraceOpt GetTraceOpt(const config::Config& conf) {
  // Left untouched as the source of defaults, so these live only in the struct's initializers.
  TraceOpt d;
  TraceOpt o;
  o.onoff = conf.GetInt("traceRoute", 0);
  o.topN = conf.GetInt("traceTopN", d.topN);
  o.maxHop = conf.GetInt("traceMaxHop", d.maxHop);
  o.measurementCount = conf.GetInt("traceMeasurementCount", d.measurementCount);
  o.defaultPort = conf.GetInt("traceTcpSynPort", d.defaultPort);
  o.timeout = conf.GetInt("traceTimeout", d.timeout);
  o.parallelCount = conf.GetInt("traceParallelCount", d.parallelCount);
  o.channelSize = conf.GetInt("traceChannelSize", d.channelSize);
  o.channelLimit = conf.GetInt("traceChannelLimitPercent", d.channelLimit);
  return o;
}

TraceOpt GetTraceOpt() { return GetTraceOpt(*conffile::GetConfig()); }

int32_t ChannelLimit(int32_t channelSize, int32_t percent) {
  // Dividing first drops the remainder: size 250 at 70 percent gives 140, not 175. The 64-bit
  // product avoids overflow in the multiplication.
  return static_cast<int32_t>(static_cast<int64_t>(percent) * (channelSize / 100));
}

}  // namespace morvia::traceroute
