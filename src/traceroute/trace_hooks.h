// What the pool's worker calls to trace a destination and to report the
// result; tests replace them, the agent leaves them empty for the real ones.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "lib/util/result/result.h"
#include "traceroute/trace_data.h"
#include "traceroute/traceroute/methods/traceroute_types.h"
#include "util/pcapture/pcap.h"

namespace morvia::traceroute {

// A trace ends early, without a result, once `stop` is requested.
using TraceFunc = std::function<result::Result<methods::TraceMap>(
    const methods::TracerouteConfig& config, const std::string& dest, const std::string& src,
    std::shared_ptr<pcapture::PcapChannel> synackChan, std::stop_token stop)>;

// Given the record, the result (null when there is none), the measurement
// count and the probe timeout in milliseconds.
using SendFunc = std::function<result::Status(const TraceData& record, const methods::TraceMap* result,
                                              int32_t measurementCount, int32_t timeoutMs)>;

struct TraceHooks {
  TraceFunc trace;      // empty: the TCP traceroute
  SendFunc send;        // empty: SendTraceRoute through the secure session
  bool capture = true;  // false: no SYN-ACK capture (tests without raw access)
};

}  // namespace morvia::traceroute
