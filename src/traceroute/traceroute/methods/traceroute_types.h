// The settings and the result of one traceroute, shared by every method.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace morvia::methods {

struct TracerouteConfig {
  uint16_t MaxHops = 30;
  uint16_t NumMeasurements = 3;
  uint16_t ParallelRequests = 1;
  int32_t Port = 0;
  std::chrono::milliseconds Timeout{250};
};

// The record of one probe.
struct TracerouteHop {
  bool Success = false;
  std::string Address;  // router or destination; empty when lost
  uint16_t TTL = 0;
  std::optional<std::chrono::nanoseconds> RTT;  // absent when lost
};

// TTL -> the records of its probes in arrival order.
using TraceMap = std::map<uint16_t, std::vector<TracerouteHop>>;

}  // namespace morvia::methods
