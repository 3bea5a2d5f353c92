// The trace pool: ranks the interval's outbound sessions by latency and by
// jitter, hands the top-N peers to a worker that traces them one at a time
// and reports every trace as "npm_trace_route" packs.
//
// The harvest task alone calls PutTraceRequest, Iterator and Reload.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "lib/logger/logger.h"
#include "traceroute/trace_data.h"
#include "traceroute/trace_hooks.h"
#include "traceroute/trace_opt.h"

namespace morvia::traceroute {

// The longest probe timeout derived from a session's latency and jitter.
inline constexpr int64_t kMaxDerivedTimeoutMs = 5000;

class TracePool {
 public:
  // Starts tracing when opt.onoff is non-zero. Hooks left empty run the real
  // TCP traceroute and send through the secure session.
  static std::unique_ptr<TracePool> NewTracePool(const TraceOpt& opt, std::shared_ptr<logger::Logger> log,
                                                 TraceHooks hooks = {});
  ~TracePool();
  TracePool(const TracePool&) = delete;
  TracePool& operator=(const TracePool&) = delete;

  // Offers one session: the first copy to the latency ranking, the second to
  // the jitter ranking. Dropped while tracing is off.
  void PutTraceRequest(TraceData latency, TraceData jitter);

  // Dispatches the current selection to the worker and empties the
  // rankings; waits while the worker's queue is full. No-op while off.
  void Iterator();

  // Takes up freshly read settings: switches tracing on or off on the 1 -> 0
  // and 0 -> 1 transitions (off stops a trace in progress), renews the rankings on a changed topN and rescans
  // the capture interfaces.
  void Reload(const TraceOpt& opt, std::shared_ptr<logger::Logger> log);

  bool IsOn() const { return running_ != nullptr; }
  TraceOpt Opt() const;

  // Introspection for tests and diagnostics; empty or null while off.
  // The queue the SYN-ACK forwarder reads: the capture's, or a stand-in
  // when the capture is switched off by the hooks.
  std::shared_ptr<pcapture::PcapChannel> CapturedPackets() const;
  // The queue handed to the running trace.
  std::shared_ptr<pcapture::PcapChannel> SynackChan() const;
  // The rankings' sizes: latency, jitter.
  std::pair<size_t, size_t> RankingSizes() const;
  // Records waiting in the worker's queue.
  size_t Pending() const;

 private:
  class Running;

  TracePool(const TraceOpt& opt, std::shared_ptr<logger::Logger> log, TraceHooks hooks);
  void newTrace(int32_t topN, int32_t channelSize, int32_t percent);
  void closeTrace();

  struct Settings;

  std::shared_ptr<Settings> opt_;  // shared with the worker, which reads it per trace
  std::shared_ptr<logger::Logger> logger_;
  TraceHooks hooks_;
  std::unique_ptr<Running> running_;  // present while tracing is on
};

}  // namespace morvia::traceroute
