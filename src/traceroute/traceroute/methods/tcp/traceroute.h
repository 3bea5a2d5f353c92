// TCP traceroute: SYN probes with rising TTL through a raw socket. Routers
// answer with ICMP errors quoting the probe, the destination with a SYN-ACK
// seen by the capture; each probe is known by its random sequence number.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <unordered_map>

#include "lib/util/fd/unique_fd.h"
#include "lib/util/result/result.h"
#include "traceroute/traceroute/methods/traceroute_types.h"
#include "traceroute/traceroute/parallel_limiter/parallel_limiter.h"
#include "traceroute/traceroute/signal/signal.h"
#include "traceroute/traceroute/util/net_util.h"
#include "util/pcapture/pcap.h"

namespace morvia::tcp {

inline constexpr uint16_t kProbeWindow = 14600;
inline constexpr size_t kProbeLen = 20;
// IPv4 TTL and IPv6 hop limit are 8-bit.
inline constexpr uint16_t kMaxTTL = 255;

using Clock = std::chrono::system_clock;

struct inflightData {
  Clock::time_point start;
  uint16_t ttl = 0;
};

// The 20-byte SYN segment of one probe.
std::array<uint8_t, kProbeLen> BuildProbe(const util::IPAddress& src, const util::IPAddress& dst,
                                          uint16_t srcPort, uint16_t dstPort, uint32_t seq);

// TTLs 1, 2, ... up to maxHops while each has records, ending after the
// first TTL a record of which comes from `dest`.
methods::TraceMap ReduceFinalResult(const methods::TraceMap& results, uint16_t maxHops,
                                    const std::string& dest);

class Traceroute {
 public:
  Traceroute(methods::TracerouteConfig config, std::string destIP, std::string srcIP,
             std::shared_ptr<pcapture::PcapChannel> synackChan);
  ~Traceroute();
  Traceroute(const Traceroute&) = delete;
  Traceroute& operator=(const Traceroute&) = delete;

  // Runs the whole trace; the source address is replaced by the kernel's
  // choice for the destination.
  result::Result<methods::TraceMap> Start();
  // The same, ended early (an error, no result) once `stop` is requested.
  result::Result<methods::TraceMap> Start(std::stop_token stop);

  // Answer handling, public for tests that feed crafted answers.
  // An ICMP error's quoted datagram, from `peer`.
  void handleICMPMessage(const std::string& peer, std::span<const uint8_t> quoted);
  // A captured SYN-ACK's acknowledgment number and capture time.
  void handleSynAck(uint32_t ack, Clock::time_point at);
  // Records every probe older than the timeout as lost.
  void checkTimeouts(Clock::time_point now);
  // Puts a probe in flight as if it had been sent (tests).
  void addInflight(uint32_t seq, Clock::time_point at, uint16_t ttl);
  methods::TraceMap Results() const;
  size_t Outstanding() const;

 private:
  result::Result<methods::TraceMap> run();
  result::Status openSockets();
  void sendLoop(std::stop_token stop);
  // On failure `ours` tells whether the probe still has to be finished by
  // the caller (no answer or timeout completed it).
  result::Status sendProbe(uint16_t ttl, bool& ours);
  void icmpListener(std::stop_token stop);
  void tcpListener(std::stop_token stop);
  void timeoutLoop(std::stop_token stop);
  std::optional<inflightData> takeInflight(uint32_t seq);
  void addHop(methods::TracerouteHop hop);
  void addWork();
  void doneWork();
  void fail(result::Error e);

  // operating state
  fd::UniqueFd icmpConn_;
  fd::UniqueFd tcpConn_;
  std::mutex tcpMu_;
  int ipv_ = 4;
  util::IPAddress destIP_;
  util::IPAddress srcIP_;
  std::string destText_;
  mutable std::mutex wgMu_;
  std::condition_variable_any wgCv_;
  int wg_ = 0;
  std::stop_source ctx_;

  methods::TracerouteConfig trcrtConfig_;

  // results
  mutable std::mutex inflightMu_;
  std::unordered_map<uint32_t, inflightData> inflightRequests_;
  mutable std::mutex resultsMu_;
  methods::TraceMap results_;
  std::optional<result::Error> err_;
  std::unique_ptr<parallel_limiter::ParallelLimiter> concurrentRequests_;
  signal::Signal reachedFinalHop_;

  std::shared_ptr<pcapture::PcapChannel> synackChan_;
  uint64_t rng_ = 0;
};

}  // namespace morvia::tcp
