/*
 * Runs the whole collection from start to stop on the calling thread. It configures the collector,
 * loads the probes, gives the collector their maps, and starts threads for the scheduler and,
 * where needed, for the kernel log relay and for retrying missing probes. It then blocks until the
 * relay ends or a stop is requested. Teardown follows a fixed order: the maps leave the collector,
 * the retry thread is joined, the metrics are withdrawn, the probes close, and the scheduler
 * thread ends last.
 */
#include "bpf/run_bpf_trace.h"

#include <sys/resource.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "aws/aws_info.h"
#include "bpf/collector.h"
#include "bpf/loader.h"
#include "bpf/log_relay.h"
#include "bpf/preexisting.h"
#include "bpf/probe_metrics.h"
#include "common/debug_message.h"
#include "k8s/resource_map.h"
#include "k8s/scanner_resources.h"
#include "lib/logger/empty_logger.h"
#include "lib/util/memory/memory.h"
#include "traceroute/trace_opt.h"
#include "traceroute/trace_pool.h"

namespace morvia::bpf {
namespace {

result::Status removeMemlock() {
  struct rlimit r = {RLIM_INFINITY, RLIM_INFINITY};
  if (::setrlimit(RLIMIT_MEMLOCK, &r) != 0) return result::Error::FromErrno("failed to set memlock rlimit");
  return {};
}

// The trace pool behind the harvest's interface; settings are read afresh
// from the configuration at every reload.
class PoolSink final : public TraceSink {
 public:
  // The pool is built from conf_ and log_, so both must stay declared before it. The configuration
  // is held by reference and must outlive the sink.
  PoolSink(const config::Config& conf, std::shared_ptr<logger::Logger> log)
      : conf_(conf),
        log_(std::move(log)),
        pool_(traceroute::TracePool::NewTracePool(traceroute::GetTraceOpt(conf_), log_)) {}
  void PutTraceRequest(traceroute::TraceData latency, traceroute::TraceData jitter) override {
    pool_->PutTraceRequest(std::move(latency), std::move(jitter));
  }
  void Iterator() override { pool_->Iterator(); }
  void Reload() override { pool_->Reload(traceroute::GetTraceOpt(conf_), log_); }

 private:
  const config::Config& conf_;
  std::shared_ptr<logger::Logger> log_;
  std::unique_ptr<traceroute::TracePool> pool_;
};

constexpr std::chrono::seconds kAttachRetryPeriod{60};

// Blocks until stop is requested.
void waitForStop(std::stop_token stop) {
  // Nothing notifies this variable and the predicate stays false, so the stop token alone ends the
  // wait; if stop was already requested it returns at once. The mutex is there because the wait
  // needs a lock.
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  cv.wait(lk, stop, [] { return false; });
}

}  // namespace

void RunBPFTrace(std::shared_ptr<const util::Env> env, int64_t pcode, std::shared_ptr<logger::Logger> logger,
                 std::shared_ptr<const k8s::ResourceMap> resourceMap, std::stop_token stop) {
  // The logger is dereferenced further down, so null is replaced first.
  if (!logger) logger = std::make_shared<logger::EmptyLogger>();
  CollectorSettings settings = CollectorSettings::FromEnv(*env);
  k8s::ScannerResources resources(resourceMap);
  Collector collector(settings, pcode, logger, &resources, tagutil::DefaultScanner());
  collector.Tagger().SetEniMap([] { return aws::GetEniMap(); });
  // The lambda holds its own shared pointer, which keeps the resource map alive as long as the
  // tagger can ask for it.
  collector.Tagger().SetNodeList([resourceMap]() -> std::optional<AddressNames> {
    if (!resourceMap) return std::nullopt;
    return resourceMap->GetNodeList();
  });

  collector.RuleFileCheck(settings.tagRuleReset, false);
  (void)common::DebugMessage(103);
  // A failure is logged and the start goes on: newer kernels charge BPF memory to the memory
  // cgroup instead of this limit.
  if (auto st = removeMemlock(); !st) {
    logger->Println("RunBpfTrace - 1", st.error().message);
    (void)common::DebugMessage(5, st.error());
  }

  LoaderOptions lo;
  lo.bpfLogType = settings.bpfLogType;
  lo.bpfLogLevel = settings.bpfLogLevel;
  lo.portList = settings.portList;
  lo.btfFilePath = settings.btfFilePath;
  lo.kernel = settings.kernel;
  lo.tcpTrace = settings.tcpTrace;
  lo.udpTrace = settings.udpTrace;
  lo.k8s = settings.tagging.k8s;
  lo.flavour = ParseAttachFlavour(settings.probeAttach);
  auto probes = loadBPF(lo, LoggerLog(*logger));
  if (!probes) {
    logger->Println("RunBpfTrace - 2", probes.error().message);
    (void)common::DebugMessage(6, probes.error());
    // No thread has been started yet, so there is nothing to undo, and the function returns
    // without waiting for stop.
    return;
  }
  (void)common::DebugMessage(102);
  // Loading parsed the kernel's type information: several megabytes freed
  // now, which the allocator would otherwise keep until the first minute.
  memory::ReleaseFreeMemory();
  // Taken once the probes are in: sessions open now began unseen.
  collector.Merge().preexisting = PreexistingSessions::Scan(procinfo::HostProc());
  metrics::Collection probeMetrics = CollectProbeMetrics(*probes->objects);
  PublishAttachments(*probes);
  collector.AttachMaps(HarvestMaps::From(*probes->objects));
  // A local handed over by address: the scheduler thread has to be joined before this function
  // returns.
  PoolSink trace(env->GetConfig(), logger);
  collector.SetTraceSink(&trace);
  collector.SetSnapshots(std::make_unique<netstats::Netstats>(netstats::NewNetstats()));

  Scheduler scheduler(settings.intervalTime, collector.Steps(), *logger);
  std::jthread ticker([&scheduler](std::stop_token st) { scheduler.Run(st); });
  // A jthread has a stop source of its own, so the outer request must be passed on. If stop was
  // requested earlier, the callback runs right here.
  std::stop_callback stopTicker(stop, [&ticker] { ticker.request_stop(); });

  std::jthread relay;
  // 1 is LOGMAP in records.h, the log type that writes to the ring. With another type no relay
  // exists and this thread waits for stop itself.
  if (settings.bpfLogType == 1) {
    relay = std::jthread([&](std::stop_token st) {
      debugLogCheckTime(settings.intervalTime, *probes->objects, settings.npmHome, st, logger.get());
    });
  }
  std::stop_callback stopRelay(stop, [&relay] {
    if (relay.joinable()) relay.request_stop();
  });
  // Probes whose functions were missing at start (a module loaded later, such
  // as nf_nat with the first NAT rule) are tried again every minute.
  std::jthread retry;
  if (!probes->pending.empty()) {
    retry = std::jthread([&](std::stop_token st) {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lk(mu);
      while (!cv.wait_for(lk, st, kAttachRetryPeriod, [] { return false; })) {
        const std::size_t left = RetryPending(*probes, LoggerLog(*logger));
        PublishAttachments(*probes);
        if (left == 0) break;
      }
    });
  }
  std::stop_callback stopRetry(stop, [&retry] {
    if (retry.joinable()) retry.request_stop();
  });
  (void)common::DebugMessage(101);

  // The relay can also return without a stop request, in which case the probes are closed early.
  if (relay.joinable()) {
    relay.join();
  } else {
    waitForStop(stop);
  }
  // The maps leave the scheduler before their descriptors close, so no later
  // harvest can touch a reused descriptor.
  collector.DetachMaps();
  // This thread works on probes and sets the attachment gauges, so it must be finished before the
  // gauges are zeroed and the probes closed.
  if (retry.joinable()) {
    retry.request_stop();
    retry.join();
  }
  probeMetrics.Reset();
  NoAttachments();
  (void)probes->Close();
  // Reached without a stop request when the relay ended by itself: the scheduler thread is left
  // running, with the maps detached, until the stop comes.
  if (!stop.stop_requested()) waitForStop(stop);
  ticker.request_stop();
  ticker.join();
}

}  // namespace morvia::bpf
