// The "npm_trace_route" packs of one finished trace: one per measurement
// index, each listing every traced TTL with the k-th probe's answer.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "lib/lang/pack/tag_count_pack.h"
#include "lib/util/result/result.h"
#include "traceroute/trace_data.h"
#include "traceroute/traceroute/methods/traceroute_types.h"

namespace morvia::traceroute {

inline constexpr const char* kTraceRouteCategory = "npm_trace_route";

struct PackIdentity {
  int64_t pcode = 0;
  int32_t oid = 0;
  int64_t time = 0;  // ms, server-adjusted
};

// Fails with "Trace Map nil" without a result and "Trace Map Error" when a
// TTL holds more records than there are measurements.
result::Result<std::vector<std::shared_ptr<pack::TagCountPack>>> BuildTraceRoutePacks(
    const TraceData& record, const methods::TraceMap* result, int32_t measurementCount, int32_t timeoutMs,
    const PackIdentity& id);

// Builds the packs with the secure session's identity ("Get Secure Error"
// while it has no project code or agent id) and queues them with Send.
result::Status SendTraceRoute(const TraceData& record, const methods::TraceMap* result,
                              int32_t measurementCount, int32_t timeoutMs);

}  // namespace morvia::traceroute
