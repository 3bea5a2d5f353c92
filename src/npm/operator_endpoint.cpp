#include "npm/operator_endpoint.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>

#include "lib/metrics/metrics.h"
#include "lib/util/memory/memory.h"
#include "util/scheduler_progress.h"

namespace morvia::npm {
namespace {

struct BuildInfo {
  std::mutex mu;
  // Order is version, commit, kernel, mode; the strings stay empty until SetBuildInfo runs.
  std::vector<std::string> labels{"", "", "", ""};
};

BuildInfo& buildInfo() {
  static BuildInfo b;
  return b;
}

// The worker's own CPU time and resident memory, from /proc/self.
void collectProcess(metrics::Sink& sink) {
  std::ifstream stat("/proc/self/stat");
  std::string line;
  if (std::getline(stat, line)) {
    // Fields after the command name, which may hold spaces and parentheses.
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; rest >> field && i <= 15; ++i) {
      if (i == 14) utime = std::stod(field);
      if (i == 15) stime = std::stod(field);
    }
    sink.Add("morvia_worker_cpu_seconds_total", {},
             (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK)));
  }
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  if (statm >> size >> resident) {
    sink.Add("morvia_worker_resident_memory_bytes", {},
             static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)));
  }
  const memory::HeapFigures heap = memory::Heap();
  sink.Add("morvia_worker_heap_bytes", {"in_use"}, static_cast<double>(heap.inUse));
  sink.Add("morvia_worker_heap_bytes", {"free"}, static_cast<double>(heap.freePages));
  sink.Add("morvia_worker_heap_bytes", {"cached"}, static_cast<double>(heap.cached));
  // 0 until the scheduler's first tick.
  sink.Add("morvia_scheduler_last_tick_timestamp_seconds", {},
           static_cast<double>(util::SchedulerProgress().lastTickWallMs) / 1000.0);
  BuildInfo& b = buildInfo();
  std::lock_guard g(b.mu);
  sink.Add("morvia_build_info", b.labels, 1);
}

httpd::Response line(int status, std::string text) { return httpd::Response{status, std::move(text) + "\n"}; }

}  // namespace

std::string RunModeName(int mode) {
  switch (mode) {
    case 1:
      return "ebpf";
    case 2:
      return "unsupported";
    default:
      return "unknown";
  }
}

void SetBuildInfo(const std::string& version, const std::string& commit, const std::string& kernel,
                  const std::string& mode) {
  BuildInfo& b = buildInfo();
  std::lock_guard g(b.mu);
  b.labels = {version, commit, kernel, mode};
}

httpd::Response Healthz(const HealthLimits& limits) {
  // The scheduler's own progress record, which the supervisor's health
  // verdict reads too; kept in the monotonic clock, so a clock step is no stall.
  const std::optional<int64_t> idleMs = util::SinceLastTick();
  // Until the scheduler starts (waiting for a collector, an unsupported
  // kernel) the answer itself shows the worker is alive.
  if (!idleMs) return line(200, "ok: worker alive, scheduler not started");
  const double age = static_cast<double>(std::max<int64_t>(0, *idleMs)) / 1000.0;
  // With no tick yet, the idle time counts from the scheduler's start, so a scheduler that never
  // ticks is also reported as stalled once over the limit.
  const bool ticked = util::SchedulerProgress().ticks > 0;
  // The comparison is strict: an idle time equal to the limit still answers 200.
  if (*idleMs > limits.tickStale.count())
    return line(503, ticked ? fmt::format("scheduler stalled: last tick {:.0f} s ago", age)
                            : fmt::format("scheduler stalled: no tick in {:.0f} s since its start", age));
  if (!ticked) return line(200, fmt::format("ok: scheduler started {:.0f} s ago", age));
  return line(200, fmt::format("ok: scheduler ticked {:.0f} s ago", age));
}

httpd::Response Readyz() {
  const bool connected = metrics::GetGauge("morvia_collector_connected").Value() >= 1;
  const double attached = metrics::GaugeSum("morvia_probes_attached");
  std::string why;
  if (!connected) why = "collector session not established";
  // Both reasons can apply at once and are then joined with "; ", so the reply names everything
  // that is lacking.
  if (attached < 1) why += std::string(why.empty() ? "" : "; ") + "no probe attached";
  if (!why.empty()) return line(503, "not ready: " + why);
  return line(200, fmt::format("ready: {:.0f} probes attached, collector session established", attached));
}

httpd::Handler OperatorHandler(HealthLimits limits) {
  // Being static, the collection is registered once however many handlers are made, and it
  // outlives them all.
  static metrics::Collection process(collectProcess);
  // The limits are captured by value because the handler is used after this call has returned.
  return [limits](const httpd::Request& r) -> httpd::Response {
    if (r.path == "/metrics")
      return httpd::Response{200, metrics::Exposition(), std::string(metrics::kExpositionContentType)};
    if (r.path == "/healthz") return Healthz(limits);
    if (r.path == "/readyz") return Readyz();
    return line(404, "not found: try /metrics, /healthz or /readyz");
  };
}

OperatorEndpoint::OperatorEndpoint(std::string address, logger::Logger& log, HealthLimits limits,
                                   std::chrono::milliseconds retryEvery)
    : address_(std::move(address)), log_(log), limits_(limits) {
  if (tryStart(true)) return;
  retry_ = std::jthread([this, retryEvery](std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lk(mu);
    while (!cv.wait_for(lk, stop, retryEvery, [] { return false; }) && !stop.stop_requested())
      if (tryStart(false)) return;
  });
}

std::string OperatorEndpoint::Address() const {
  std::lock_guard g(mu_);
  return responder_ ? responder_->Address() : std::string();
}

// True once there is nothing more to try: serving, or off for good.
bool OperatorEndpoint::tryStart(bool first) {
  auto started = httpd::Responder::Start(address_, OperatorHandler(limits_));
  if (!started) {
    if (started.error().code == EADDRINUSE) {
      if (first)
        log_.Println("Main - metrics", "metrics endpoint waits for its address:", started.error().message);
      return false;
    }
    log_.Println("Main - metrics", "metrics endpoint off:", started.error().message);
    return true;
  }
  log_.Println("Main - metrics", "metrics, healthz and readyz on", (*started)->Address());
  std::lock_guard g(mu_);
  responder_ = std::move(*started);
  return true;
}

std::unique_ptr<OperatorEndpoint> StartOperatorEndpoint(const std::string& address, logger::Logger& log,
                                                        HealthLimits limits) {
  return std::make_unique<OperatorEndpoint>(address, log, limits);
}

}  // namespace morvia::npm
