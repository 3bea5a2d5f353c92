// The collector's clock: one tick per local wall-clock second, on one
// thread, so the harvest, the minute report and a rule reload never overlap.
#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>

#include "lib/logger/logger.h"

namespace morvia::bpf {

// What a tick may run; steps left empty are skipped.
struct TickSteps {
  std::function<void()> harvest;
  std::function<void()> drain;  // on the seconds without a harvest
  std::function<void()> reloadSnapshots;
  std::function<bool()> identified;  // the session has its project code and object id
  std::function<void()> ping;
  std::function<void()> minuteReport;
  std::function<void()> tagRuleSync;
  std::function<void()> minuteLog;
  std::function<void()> meter;
  std::function<void()> ruleFileCheck;
  std::function<void()> mapOverCheck;
};

class Scheduler {
 public:
  Scheduler(int intervalTime, TickSteps steps, logger::Logger& log);

  // One tick at second s (0-59) of minute m (0-59) of the current hour.
  void Tick(int s, int m);
  // One tick at a local wall-clock time in seconds. A minute boundary passed
  // without a tick on it (a clock step forward, an overrun) is caught up on
  // this tick with its harvest and report; after a step back a boundary
  // already handled is not handled again, so each minute gets one report.
  void TickAt(int64_t localSecond);
  // Ticks at every local wall-clock second until stop; a tick that overruns
  // skips the seconds it covered. Its start and every finished tick are
  // recorded in util::SchedulerProgress.
  void Run(std::stop_token stop);

 private:
  void step(const char* name, const std::function<void()>& f);

  int interval_;
  TickSteps steps_;
  logger::Logger& log_;
  int lastMeterMinute_ = -1;
  bool started_ = false;
  int64_t harvestSlot_ = 0;     // interval slot of the last harvest
  int64_t reportedMinute_ = 0;  // minute of the last minute report
};

}  // namespace morvia::bpf
