// One trace candidate: an outbound TCP session offered by the session tagging
// step, ranked by its latency or jitter.
#pragma once

#include <cstdint>
#include <string>

namespace morvia::traceroute {

// Rankings a record can belong to (TraceData::opt).
inline constexpr uint8_t kRankLatency = 1;
inline constexpr uint8_t kRankJitter = 2;

struct TraceData {
  bool IsK8S = false;
  std::string LocalIP;
  std::string ForeignIP;  // after NAT translation: the trace destination
  int32_t Ipv = 0;
  uint16_t ForeignPort = 0;
  uint8_t Direction = 0;
  uint32_t Latency = 0;  // average round-trip time in the interval, microseconds
  uint32_t Jitter = 0;   // average round-trip deviation, microseconds
  uint32_t Rto = 0;
  uint8_t opt = 0;  // set by the pool: kRankLatency or kRankJitter
};

}  // namespace morvia::traceroute
