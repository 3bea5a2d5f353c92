// The raw session log: every traffic row of a session, one log record each,
// queued by the tagging step and sent by one consumer.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/blocking_queue.h"
#include "common/session_records.h"
#include "lib/util/result/result.h"
#include "util/tagutil/process_info.h"

namespace morvia::common {

inline constexpr std::size_t kRawDataQueueSize = 100000;

// The endpoints of one session as text.
struct Tuple {
  uint16_t Sport = 0;
  uint16_t Dport = 0;
  std::string Saddr;
  std::string Daddr;     // the foreign address on the socket
  std::string DNatAddr;  // after destination NAT, else Daddr
};

// One queued record; shared and read-only once queued. The endpoints and the
// row are held in place: one allocation per record.
struct RawData {
  common::Tuple Tuple;
  std::string Pid;
  std::shared_ptr<const tagutil::ProcessInfo> PInfo;  // may be null
  MetricsData MData;
  // The row's distinct sessions, counted when its estimator went on to the
  // minute's table; without it, MData's estimator counts them.
  std::optional<int64_t> SessionCount;
  std::string_view Category;  // one of the four fixed category names
  int64_t Time = 0;
};

inline constexpr std::string_view kTcpInbound = "tcp_inbound_session_state";
inline constexpr std::string_view kTcpOutbound = "tcp_outbound_session_state";
inline constexpr std::string_view kUdpInbound = "udp_inbound_session_state";
inline constexpr std::string_view kUdpOutbound = "udp_outbound_session_state";

using RawDataPtr = std::shared_ptr<const RawData>;
using RawDataQueue = BlockingQueue<RawDataPtr>;

// The process-wide queue (RawDataLogSinkChan) of kRawDataQueueSize entries.
RawDataQueue& RawDataLogSinkChan();

// Queues the record on the bulk queue; "Get Secure Error" while the session
// has no project code or object id.
result::Status SendLogsinkRawDataFunc(const RawDataPtr& d);

// The consumer: sends every queued record, retrying once; runs until stop.
void RawDataProcess(RawDataQueue& q, const std::atomic<bool>& stop);

}  // namespace morvia::common
