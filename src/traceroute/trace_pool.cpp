#include "traceroute/trace_pool.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "lib/logger/empty_logger.h"
#include "traceroute/send_trace_route.h"
#include "traceroute/trace_priority_queue.h"
#include "traceroute/traceroute/methods/tcp/traceroute.h"
#include "traceroute/traceroute/util/net_util.h"
#include "util/pcapture/af_packet_capture.h"

namespace morvia::traceroute {

// The settings in force; Reload writes them, the worker reads them.
struct TracePool::Settings {
  mutable std::mutex mu;
  TraceOpt opt;

  TraceOpt Get() const {
    std::lock_guard g(mu);
    return opt;
  }
  void Set(const TraceOpt& o) {
    std::lock_guard g(mu);
    opt = o;
  }
};

namespace {

uint16_t toU16(int32_t v) { return static_cast<uint16_t>(std::clamp<int32_t>(v, 0, 0xffff)); }

// Probe timeout: the setting, or when it is -1 the smoothed round-trip time
// plus four deviations (microseconds to ms), at least 250 ms and at most
// kMaxDerivedTimeoutMs, so one slow peer cannot hold the worker for long.
int32_t traceTimeout(int32_t setting, const TraceData& d) {
  if (setting != -1) return setting;
  int64_t derived = (static_cast<int64_t>(d.Latency) + 4 * static_cast<int64_t>(d.Jitter)) / 1000;
  return static_cast<int32_t>(std::clamp<int64_t>(derived, 250, kMaxDerivedTimeoutMs));
}

std::string addressText(const std::string& s) {
  auto a = util::ParseIP(s);
  return a.Valid() ? a.text : std::string();
}

}  // namespace

// Everything that exists only while tracing is on.
class TracePool::Running {
 public:
  Running(int32_t topN, int32_t channelSize, int32_t percent, std::shared_ptr<logger::Logger> log,
          const TraceHooks& hooks, std::shared_ptr<Settings> settings)
      : tracePriorityQueue(topN),
        channelLimit(ChannelLimit(channelSize, percent)),
        topN(topN),
        logger_(std::move(log)),
        hooks_(hooks),
        settings_(std::move(settings)) {
    if (hooks_.capture) {
      tcpSynAckRead = pcapture::AFPacketCapture::NewAFPacket(logger_, channelSize, channelLimit);
      captured = tcpSynAckRead->PacketChans();
    } else {
      captured = std::make_shared<pcapture::PcapChannel>(channelSize);
    }
    synackChan = std::make_shared<pcapture::PcapChannel>(channelSize);
    for (int i = 0; i < poolSize; ++i) {
      traceChannel.push_back(std::make_shared<pcapture::Channel<TraceData>>(2 * std::max(topN, 0)));
      // The stop request is the worker's stop signal; it also ends the trace
      // in progress, so joining never waits out a slow peer.
      workers.emplace_back([this, q = traceChannel.back()](std::stop_token stop) { runTrace(stop, *q); });
    }
    forwarder = std::jthread([this](std::stop_token stop) { synackCheck(stop); });
    logger_->Printf("TraceRoute",
                    "TraceRoute Start (TopN : %d, Packet Channel Size : %d, Channel Limit : %d}", topN,
                    channelSize, channelLimit);
  }

  // closeTrace: workers first (a trace in progress is stopped and reports
  // nothing), then the capture, then the forwarder.
  ~Running() {
    for (auto& w : workers) w.request_stop();
    workers.clear();
    if (tcpSynAckRead) tcpSynAckRead->AllClose();
    forwarder.request_stop();
    if (forwarder.joinable()) forwarder.join();
  }

  void Dispatch() {
    auto selection = tracePriorityQueue.GetTopNData();
    for (auto& [key, record] : selection) {
      auto& q = *traceChannel[static_cast<size_t>(nowIdx)];
      if (q.Size() >= static_cast<size_t>(std::max(topN, 0))) {
        logger_->Println("TracePoolIterrator", "traceChannel Overflow");
      }
      q.Put(std::move(record));
      nowIdx = (nowIdx + 1) % poolSize;
    }
  }

  void Rescan() {
    if (tcpSynAckRead) tcpSynAckRead->Reload();
  }

  TracePriorityQueue tracePriorityQueue;
  const int poolSize = 1;
  std::vector<std::shared_ptr<pcapture::Channel<TraceData>>> traceChannel;
  int nowIdx = 0;
  std::unique_ptr<pcapture::AFPacketCapture> tcpSynAckRead;
  std::shared_ptr<pcapture::PcapChannel> captured;
  std::mutex synackMutex;
  std::set<std::string> synackMap;
  std::shared_ptr<pcapture::PcapChannel> synackChan;
  const int32_t channelLimit;
  const int32_t topN;

 private:
  void runTrace(std::stop_token stop, pcapture::Channel<TraceData>& queue) {
    while (!stop.stop_requested()) {
      auto record = queue.Get(stop);
      if (!record) break;
      try {
        traceOne(*record, stop);
      } catch (const std::exception& e) {
        std::printf("runTrace: %s\n", e.what());
        std::fflush(stdout);
      }
    }
  }

  void traceOne(const TraceData& d, std::stop_token stop) {
    TraceOpt opt = settings_->Get();
    std::string local = addressText(d.LocalIP);
    std::string dest = addressText(d.ForeignIP);
    int32_t port = opt.defaultPort == -1 ? d.ForeignPort : opt.defaultPort;
    int32_t timeout = traceTimeout(opt.timeout, d);
    // The forwarder compares canonical address texts.
    std::string key = dest.empty() ? d.ForeignIP : dest;
    {
      std::lock_guard g(synackMutex);
      synackMap.insert(key);
    }
    methods::TracerouteConfig cfg{toU16(opt.maxHop), toU16(opt.measurementCount), toU16(opt.parallelCount),
                                  port, std::chrono::milliseconds(timeout)};
    result::Result<methods::TraceMap> res = result::Error{"no trace"};
    if (hooks_.trace) {
      res = hooks_.trace(cfg, dest, local, synackChan, stop);
    } else {
      tcp::Traceroute t(cfg, dest, local, synackChan);
      res = t.Start(stop);
    }
    {
      std::lock_guard g(synackMutex);
      synackMap.erase(key);
    }
    if (!res.ok()) {
      std::printf("%s\n", res.error().message.c_str());
      std::fflush(stdout);
      return;
    }
    if (hooks_.send) {
      (void)hooks_.send(d, &*res, opt.measurementCount, timeout);
    } else {
      (void)SendTraceRoute(d, &*res, opt.measurementCount, timeout);
    }
  }

  // Passes captured packets from a destination being traced to the trace.
  // The set is consulted under the lock, the hand-over happens without it
  // and never waits: a packet that finds the trace's queue full is dropped
  // and its probe ends by the timeout.
  void synackCheck(std::stop_token stop) {
    while (!stop.stop_requested()) {
      auto p = captured->Get(stop);
      if (!p) continue;
      std::string src;
      if (const auto* ip4 = p->Packet.IPv4Layer()) {
        src = ip4->SrcText();
      } else if (const auto* ip6 = p->Packet.IPv6Layer()) {
        src = ip6->SrcText();
      } else {
        continue;
      }
      bool traced;
      {
        std::lock_guard g(synackMutex);
        traced = synackMap.count(src) > 0;
      }
      if (traced) synackChan->TryPut(std::move(*p));
    }
  }

  std::shared_ptr<logger::Logger> logger_;
  TraceHooks hooks_;
  std::shared_ptr<Settings> settings_;
  std::vector<std::jthread> workers;
  std::jthread forwarder;
};

std::unique_ptr<TracePool> TracePool::NewTracePool(const TraceOpt& opt, std::shared_ptr<logger::Logger> log,
                                                   TraceHooks hooks) {
  std::unique_ptr<TracePool> p(new TracePool(opt, std::move(log), std::move(hooks)));
  if (opt.onoff != 0) p->newTrace(opt.topN, opt.channelSize, opt.channelLimit);
  return p;
}

TracePool::TracePool(const TraceOpt& opt, std::shared_ptr<logger::Logger> log, TraceHooks hooks)
    : opt_(std::make_shared<Settings>()),
      logger_(log ? std::move(log) : std::make_shared<logger::EmptyLogger>()),
      hooks_(std::move(hooks)) {
  opt_->Set(opt);
}

TracePool::~TracePool() { closeTrace(); }

void TracePool::newTrace(int32_t topN, int32_t channelSize, int32_t percent) {
  running_ = std::make_unique<Running>(topN, channelSize, percent, logger_, hooks_, opt_);
}

void TracePool::closeTrace() { running_.reset(); }

void TracePool::PutTraceRequest(TraceData latency, TraceData jitter) {
  if (!running_) return;
  running_->tracePriorityQueue.AddData(std::move(latency), std::move(jitter));
}

void TracePool::Iterator() {
  if (!running_) return;
  running_->Dispatch();
}

void TracePool::Reload(const TraceOpt& opt, std::shared_ptr<logger::Logger> log) {
  if (log) logger_ = std::move(log);
  TraceOpt old = opt_->Get();
  if (opt == old) {
    if (running_) running_->Rescan();
    return;
  }
  // Any non-zero value means on, as at creation, so the state always
  // follows the setting and tracing is never started twice.
  if (opt.onoff == 0) {
    closeTrace();
  } else if (!running_) {
    newTrace(opt.topN, opt.channelSize, opt.channelLimit);
  } else {
    if (opt.topN != old.topN) running_->tracePriorityQueue = TracePriorityQueue(opt.topN);
    running_->Rescan();
  }
  opt_->Set(opt);
}

TraceOpt TracePool::Opt() const { return opt_->Get(); }

std::shared_ptr<pcapture::PcapChannel> TracePool::CapturedPackets() const {
  return running_ ? running_->captured : nullptr;
}

std::shared_ptr<pcapture::PcapChannel> TracePool::SynackChan() const {
  return running_ ? running_->synackChan : nullptr;
}

std::pair<size_t, size_t> TracePool::RankingSizes() const {
  if (!running_) return {0, 0};
  return {running_->tracePriorityQueue.LatencyQ().Len(), running_->tracePriorityQueue.JitterQ().Len()};
}

size_t TracePool::Pending() const {
  if (!running_) return 0;
  size_t n = 0;
  for (const auto& q : running_->traceChannel) n += q->Size();
  return n;
}

}  // namespace morvia::traceroute
