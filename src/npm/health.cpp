/*
 * Gives a yes-or-no verdict on the worker from state kept between calls. During start-up it judges
 * only the boot, through the run state that the boot writes; after a grace period it checks
 * identity, scheduler and CPU usage in that order and stops at the first failure. A CPU profile
 * begun in one check is ended by the next. The counter and flags are plain members without a lock,
 * so calls must not overlap.
 */
#include "npm/health.h"

#include <gperftools/profiler.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

#include "lib/config/conffile/get_config.h"
#include "lib/net/secure/net.h"
#include "lib/util/dateutil/date_util.h"
#include "lib/util/dateutil/server_time.h"
#include "lib/util/safefile/safe_file.h"
#include "util/home.h"
#include "util/scheduler_progress.h"
#include "util/procinfo/process.h"

namespace morvia::npm {

RunState& GetRunState() {
  static RunState state;
  return state;
}

namespace {

constexpr int kKeepProfiles = 10;

int64_t WallMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

HealthDeps DefaultHealthDeps() {
  HealthDeps d;
  d.run = &GetRunState();
  d.config = []() -> const config::Config& {
    // The static pointer keeps the configuration alive for the reference returned below.
    static auto cfg = conffile::GetConfig();
    return *cfg;
  };
  d.pcode = [] { return secure::GetSecurityMaster().PCODE(); };
  d.oid = [] { return secure::GetSecurityMaster().OID(); };
  d.cpuPercent = []() -> result::Result<double> {
    // The meter for our own process is made once and kept, so each check
    // measures the period since the previous one.
    static std::optional<result::Result<procinfo::CpuMeter>> self;
    // A failure to open the process is stored as well and not retried: later calls return the same
    // error, which IsOK logs and treats as healthy.
    if (!self) {
      auto proc = procinfo::Process::Open(procinfo::ProcFs::FromEnv(), ::getpid());
      if (proc) {
        self.emplace(procinfo::CpuMeter(std::move(*proc)));
      } else {
        self.emplace(proc.error());
      }
    }
    if (!*self) return self->error();
    return (*self)->Percent();
  };
  d.sinceLastTick = util::SinceLastTick;
  d.systemNow = WallMillis;
  d.serverNow = [] { return dateutil::Now(); };
  d.home = util::DumpHome();
  d.profilerStart = [](const std::string& path) { return ProfilerStart(path.c_str()) != 0; };
  d.profilerStop = [] { ProfilerStop(); };
  return d;
}

Health::~Health() = default;

std::string Health::ProfilePath() const {
  // The clock is read once so that the date and the time in the name belong together, even around
  // midnight.
  const int64_t now = d_.serverNow();
  return d_.home + "/logs/cpu_percent-" + dateutil::Yyyymmdd(now) + "-" + dateutil::Hhmm(now) + ".dump";
}

bool Health::IsOK(logger::Logger& log) {
  // Comes before any return, so a profile covers the span between two checks whatever the verdict
  // of this one.
  if (cpuProfileRunning_) {
    endProfile(log);
    cpuProfileRunning_ = false;
  }
  if (!readyHealthCheck_) {
    if (!d_.run->isRun.load()) {
      const int64_t began = d_.run->bootDate.load();
      if (began == 0 || d_.run->waitingForCollector.load()) return true;  // no boot under way, or a healthy wait
      if (const int64_t took = d_.systemNow() - began; took > kBootStallMs) {
        log.Printf("HealthCheckFail", "Boot Stalled : %d ms", took);
        return false;
      }
      return true;
    }
    // With a runDate of 1000000, the grace still holds at 1120000 and ends at 1120001. The check
    // that ends it returns true, and the full checks begin with the next call.
    if (d_.systemNow() - d_.run->runDate.load() > kHealthGraceMs) {
      log.Println("HealthCheckReady", "Worekr HealthCheck Ready");
      readyHealthCheck_ = true;
      // The first period measured starts here: the start-up (probe load)
      // belongs to the grace, not to the first check after it.
      (void)d_.cpuPercent();
    }
    return true;
  }
  // A failure here or in the two checks below returns before the CPU part, so it neither raises
  // nor clears the count of checks over the limit.
  if (int64_t pcode = d_.pcode(); pcode == 0) {
    log.Printf("HealthCheckFail", "PCODE Error : %d", pcode);
    return false;
  }
  if (int32_t oid = d_.oid(); oid == 0) {
    log.Printf("HealthCheckFail", "OID Error : %d", oid);
    return false;
  }
  if (d_.sinceLastTick) {
    if (auto idle = d_.sinceLastTick(); idle && *idle > kSchedulerStallMs) {
      log.Printf("HealthCheckFail", "Scheduler Stalled : %d ms", *idle);
      return false;
    }
  }
  auto usage = d_.cpuPercent();
  const config::Config& c = d_.config();
  const float limit = c.GetFloat("CPULimit", 5);
  const int checkCount = c.GetInt("CPULimitCheckCount", 3);
  const float heavy = c.GetFloat("CPUHeavyOverLimit", 20);
  const int usedDump = c.GetInt("CPUUsedDump", 0);
  // An unreadable meter is no reason to fail the worker; the count keeps its value.
  if (!usage) {
    log.Println("CPUCheckFail", usage.error().message);
    return true;
  }
  const float percent = static_cast<float>(*usage);
  if (percent > limit) {
    log.Println("CPUOVER", "OVER");
    if (usedDump == 1 || percent >= heavy) cpuProfileRunning_ = startProfile(log);
    ++cpuOver_;
    log.Printf("CPUOver", "value : %f, count : %d", percent, cpuOver_);
    // With the default count of 3, the first and second checks over the limit still pass and the
    // third fails. A measured value at or below the limit sets the count back to 0, so only an
    // unbroken run of high readings adds up.
    return cpuOver_ < checkCount;
  }
  cpuOver_ = 0;
  return true;
}

bool Health::startProfile(logger::Logger& log) {
  log.Println("start");
  const std::string path = ProfilePath();
  log.Println("check1", path);
  // Created afresh in the private logs folder; a profile of this minute
  // that is already there means one is running or done.
  auto file = safefile::CreateRotated(path, kKeepProfiles, false);
  if (file) {
    cpuProfileFile_ = std::move(*file);
    if (!d_.profilerStart(path)) {
      log.Println("StartProfileError-3", "Could not start CPU profile : ", "profiler refused");
      // Releases the file at once, because returning false leaves the running flag unset and
      // endProfile will not be called for it.
      cpuProfileFile_.Reset();
      return false;
    }
  } else if (file.error().code != EEXIST) {
    log.Println("StartProfileError-2", "Could not create CPU profile file : ", file.error().message);
    return false;
  }
  log.Println("check2", "Complete");
  return true;
}

void Health::endProfile(logger::Logger& log) {
  log.Println("end");
  d_.profilerStop();
  cpuProfileFile_.Reset();
}

}  // namespace morvia::npm
