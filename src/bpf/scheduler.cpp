#include "bpf/scheduler.h"

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>

#include "common/debug_message.h"
#include "util/scheduler_progress.h"

namespace morvia::bpf {

Scheduler::Scheduler(int intervalTime, TickSteps steps, logger::Logger& log)
    : interval_(intervalTime > 0 ? intervalTime : 60), steps_(std::move(steps)), log_(log) {}

void Scheduler::step(const char* name, const std::function<void()>& f) {
  if (!f) return;
  try {
    f();
  } catch (const std::exception& e) {
    log_.Println("checkTime", name, e.what());
  }
}

void Scheduler::Tick(int s, int m) { TickAt(int64_t{m} * 60 + s); }

namespace {
// A step back longer than this starts a new timeline rather than waiting for
// the clock to pass the boundaries already handled.
constexpr int64_t kLongStepBackSeconds = 180;
}  // namespace

void Scheduler::TickAt(int64_t t) {
  const int s = static_cast<int>(((t % 60) + 60) % 60);
  const int m = static_cast<int>(((t / 60) % 60 + 60) % 60);
  const int64_t slot = t / interval_;
  const int64_t minute = t / 60;
  if (!started_ || slot < harvestSlot_ - kLongStepBackSeconds / interval_) {
    // The first tick harvests and reports only on its own boundary.
    started_ = true;
    harvestSlot_ = s % interval_ == 0 ? slot - 1 : slot;
    reportedMinute_ = s == 0 ? minute - 1 : minute;
  }
  // A harvest runs on its second; one missed is caught up only when it was
  // the one that ends a minute (that minute's report needs it).
  if (slot > harvestSlot_ && (s % interval_ == 0 || minute > reportedMinute_)) {
    harvestSlot_ = slot;
    (void)common::DebugMessage(107);
    step("harvest", steps_.harvest);
    (void)common::DebugMessage(108);
  } else {
    step("drain", steps_.drain);
  }
  if (s % 5 == 0) {
    step("netstats", steps_.reloadSnapshots);
    if (steps_.identified && !steps_.identified()) {
      if (minute > reportedMinute_) reportedMinute_ = minute;  // its rows go with the next report
      return;
    }
    step("ping", steps_.ping);
  }
  if (minute > reportedMinute_) {
    reportedMinute_ = minute;
    if (!steps_.identified || steps_.identified()) {
      (void)common::DebugMessage(105);
      step("sendTagData", steps_.minuteReport);
      (void)common::DebugMessage(106);
      step("TagRuleSync", steps_.tagRuleSync);
      step("excludeHostLocal", steps_.minuteLog);
    }
  }
  if (m % 15 == 0 && m != lastMeterMinute_) {
    step("meter", steps_.meter);
    lastMeterMinute_ = m;
  }
  step("tagRuleFileCheck", steps_.ruleFileCheck);
  if (s % 10 == 2) {
    (void)common::DebugMessage(113);
    step("mapOverCheck", steps_.mapOverCheck);
    (void)common::DebugMessage(114);
  }
}

void Scheduler::Run(std::stop_token stop) {
  using namespace std::chrono;
  std::mutex mu;
  std::condition_variable_any cv;
  util::RecordSchedulerStart();
  while (!stop.stop_requested()) {
    auto now = system_clock::now();
    auto next = time_point_cast<seconds>(now) + seconds(1);
    {
      std::unique_lock lk(mu);
      if (cv.wait_until(lk, stop, next, [] { return false; })) break;
    }
    if (stop.stop_requested()) break;
    std::time_t t = system_clock::to_time_t(time_point_cast<seconds>(system_clock::now() + milliseconds(1)));
    std::tm local{};
    localtime_r(&t, &local);
    TickAt(static_cast<int64_t>(t) + local.tm_gmtoff);
    util::RecordSchedulerTick();
  }
  util::RecordSchedulerStop();
  log_.Println("checkTime", "checkTime End");
}

}  // namespace morvia::bpf
