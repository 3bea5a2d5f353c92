// The collector's clock: one tick per local wall-clock second, on one
// thread, so the harvest, the minute report and a rule reload never overlap.
#pragma once

#include <functional>
#include <stop_token>
#include <string>

#include "lib/logger/logger.h"

namespace morvia::bpf {

// What a tick may run; steps left empty are skipped.
struct TickSteps {
  std::function<void()> harvest;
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

  // One tick at second s (0-59) of minute m (0-59).
  void Tick(int s, int m);
  // Ticks at every local wall-clock second until stop; a tick that overruns
  // skips the seconds it covered.
  void Run(std::stop_token stop);

 private:
  void step(const char* name, const std::function<void()>& f);

  int interval_;
  TickSteps steps_;
  logger::Logger& log_;
  int lastMeterMinute_ = -1;
};

}  // namespace morvia::bpf
