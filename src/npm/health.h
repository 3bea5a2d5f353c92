// The health verdict carried by every keepalive frame: a grace period after
// monitoring starts, a known identity, and the worker's own CPU usage within
// the configured limits, with a CPU profile when it runs hot.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "lib/config/config.h"
#include "lib/logger/logger.h"
#include "lib/util/fd/unique_fd.h"
#include "lib/util/result/result.h"
#include "npm/run_state.h"

namespace morvia::npm {

inline constexpr int64_t kHealthGraceMs = 120000;
// A running scheduler that finished no tick for this long is stalled: two
// of the longest harvest intervals.
inline constexpr int64_t kSchedulerStallMs = 120000;
// A boot that has not started monitoring for this long, other than while it
// waits for its first collector connection, is stuck (a rule file that never
// reads, a hung file system): far above a probe load under emulation.
inline constexpr int64_t kBootStallMs = 900000;

struct HealthDeps {
  const RunState* run = nullptr;
  std::function<const config::Config&()> config;
  std::function<int64_t()> pcode;
  std::function<int32_t()> oid;
  // Percent of one CPU over the time since the previous call (the whole life
  // at the first call).
  std::function<result::Result<double>()> cpuPercent;
  // Milliseconds since the scheduler's last tick; nullopt while none runs.
  std::function<std::optional<int64_t>()> sinceLastTick;
  std::function<int64_t()> systemNow;  // for the grace period
  std::function<int64_t()> serverNow;  // for profile file names
  std::string home;                    // profiles go to <home>/logs
  // Profiler controls; gperftools by default.
  std::function<bool(const std::string& path)> profilerStart;
  std::function<void()> profilerStop;
};

// The real sources: the run state, the process-wide configuration and
// secure session, this process under HOST_PROC, gperftools.
HealthDeps DefaultHealthDeps();

class Health {
 public:
  explicit Health(HealthDeps deps) : d_(std::move(deps)) {}
  ~Health();

  bool IsOK(logger::Logger& log);
  bool startProfile(logger::Logger& log);
  void endProfile(logger::Logger& log);

  // "<home>/logs/cpu_percent-<yyyyMMdd>-<hhmm>.dump" for now.
  std::string ProfilePath() const;
  int CpuOver() const { return cpuOver_; }

 private:
  HealthDeps d_;
  bool readyHealthCheck_ = false;
  int cpuOver_ = 0;
  bool cpuProfileRunning_ = false;
  fd::UniqueFd cpuProfileFile_;
};

}  // namespace morvia::npm
