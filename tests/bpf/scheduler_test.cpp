#include "bpf/scheduler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "common/support/local_collector.h"
#include "support/eventually.h"
#include "util/scheduler_progress.h"

namespace morvia::bpf {
namespace {

using testsupport::CaptureLogger;

struct Recorder {
  bool identified = true;
  std::map<std::string, std::vector<int>> calls;  // step -> seconds
  int second = 0;

  TickSteps Steps() {
    auto rec = [this](const char* name) { return [this, name] { calls[name].push_back(second); }; };
    TickSteps s;
    s.harvest = rec("harvest");
    s.drain = rec("drain");
    s.reloadSnapshots = rec("snapshots");
    s.identified = [this] { return identified; };
    s.ping = rec("ping");
    s.minuteReport = rec("report");
    s.tagRuleSync = rec("sync");
    s.minuteLog = rec("minuteLog");
    s.meter = rec("meter");
    s.ruleFileCheck = rec("rules");
    s.mapOverCheck = rec("mapOver");
    return s;
  }
  void Minute(Scheduler& sch, int m) {
    for (second = 0; second < 60; ++second) sch.Tick(second, m);
  }
};

TEST(Scheduler, OneMinuteOfTicks) {
  CaptureLogger log;
  Recorder r;
  Scheduler sch(10, r.Steps(), log);
  r.Minute(sch, 15);
  EXPECT_EQ(r.calls["harvest"], (std::vector<int>{0, 10, 20, 30, 40, 50}));
  EXPECT_EQ(r.calls["snapshots"].size(), 12u);
  EXPECT_EQ(r.calls["ping"].size(), 12u);
  EXPECT_EQ(r.calls["report"], (std::vector<int>{0}));
  EXPECT_EQ(r.calls["sync"], (std::vector<int>{0}));
  EXPECT_EQ(r.calls["meter"], (std::vector<int>{0}));
  EXPECT_EQ(r.calls["rules"].size(), 60u);
  EXPECT_EQ(r.calls["mapOver"], (std::vector<int>{2, 12, 22, 32, 42, 52}));

  // The meter pack once per quarter hour, however often the minute ticks.
  r.calls.clear();
  r.Minute(sch, 16);
  r.Minute(sch, 30);
  r.Minute(sch, 30);  // the clock stepped back a minute: that minute's report went already
  EXPECT_EQ(r.calls["meter"].size(), 1u);
  EXPECT_EQ(r.calls["report"].size(), 2u);
}

// Ended sessions are drained on every second that has no harvest.
TEST(Scheduler, DrainsOnTheSecondsBetweenHarvests) {
  CaptureLogger log;
  Recorder r;
  Scheduler sch(60, r.Steps(), log);
  r.Minute(sch, 3);
  EXPECT_EQ(r.calls["harvest"], (std::vector<int>{0}));
  EXPECT_EQ(r.calls["drain"].size(), 59u);
}

// Each minute gets one report, after the harvest that ends it, however the
// clock moves: a missed second 0 is caught up on the next tick, a step back
// across second 0 does not report the minute again.
TEST(Scheduler, EachMinuteGetsExactlyOneReport) {
  CaptureLogger log;
  std::vector<std::string> order;
  TickSteps steps;
  steps.harvest = [&] { order.push_back("harvest"); };
  steps.minuteReport = [&] { order.push_back("report"); };
  Scheduler sch(60, steps, log);
  const int64_t t0 = 1'700'000'000 - 1'700'000'000 % 60;  // second 0 of some minute
  sch.TickAt(t0 + 58);
  sch.TickAt(t0 + 59);
  sch.TickAt(t0 + 61);  // second 0 skipped (an overrun, a step forward)
  EXPECT_EQ(order, (std::vector<std::string>{"harvest", "report"}));
  sch.TickAt(t0 + 62);
  sch.TickAt(t0 + 59);  // stepped back across second 0
  sch.TickAt(t0 + 60);
  sch.TickAt(t0 + 61);
  EXPECT_EQ(order.size(), 2u);
  for (int64_t t = t0 + 62; t <= t0 + 120; ++t) sch.TickAt(t);
  EXPECT_EQ(order, (std::vector<std::string>{"harvest", "report", "harvest", "report"}));
  // A jump of two minutes: one harvest and one report for what was gathered.
  sch.TickAt(t0 + 245);
  EXPECT_EQ(order.size(), 6u);
  // A long step back (a clock set hours back) starts over at the next second 0.
  sch.TickAt(t0 - 7200 + 30);
  sch.TickAt(t0 - 7200 + 60);
  EXPECT_EQ(order.size(), 8u);

  // Within a minute a missed interval is not caught up: the next one takes its rows.
  Scheduler tens(10, steps, log);
  order.clear();
  tens.TickAt(t0);
  tens.TickAt(t0 + 9);
  tens.TickAt(t0 + 11);
  tens.TickAt(t0 + 20);
  EXPECT_EQ(order, (std::vector<std::string>{"harvest", "report", "harvest"}));
}

TEST(Scheduler, WithoutIdentityOnlyTheHarvestRunsOnFiveSecondTicks) {
  CaptureLogger log;
  Recorder r;
  r.identified = false;
  Scheduler sch(5, r.Steps(), log);
  r.Minute(sch, 7);
  EXPECT_EQ(r.calls["harvest"].size(), 12u);
  EXPECT_EQ(r.calls["snapshots"].size(), 12u);
  EXPECT_TRUE(r.calls["ping"].empty());
  EXPECT_TRUE(r.calls["report"].empty());
  EXPECT_EQ(r.calls["rules"].size(), 48u);
  for (int s : r.calls["rules"]) EXPECT_NE(s % 5, 0);
  EXPECT_EQ(r.calls["mapOver"].size(), 6u);
}

TEST(Scheduler, AFailingStepIsLoggedAndTheTickGoesOn) {
  CaptureLogger log;
  Recorder r;
  TickSteps steps = r.Steps();
  steps.harvest = [] { throw std::runtime_error("map gone"); };
  Scheduler sch(60, steps, log);
  sch.Tick(0, 1);
  EXPECT_TRUE(log.Has("checkTime harvest map gone"));
  EXPECT_EQ(r.calls["report"].size(), 1u);
}

TEST(Scheduler, RunTicksOncePerWallClockSecondUntilStopped) {
  CaptureLogger log;
  std::vector<long long> seconds;
  TickSteps steps;
  steps.ruleFileCheck = [&] {
    seconds.push_back(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
  };
  Scheduler sch(60, steps, log);
  std::jthread t([&](std::stop_token st) { sch.Run(st); });
  std::this_thread::sleep_for(std::chrono::milliseconds(3300));
  t.request_stop();
  t.join();
  EXPECT_GE(seconds.size(), 2u);
  EXPECT_LE(seconds.size(), 4u);
  for (size_t i = 1; i < seconds.size(); ++i) EXPECT_GT(seconds[i], seconds[i - 1]);
  EXPECT_TRUE(log.Has("checkTime checkTime End"));
}

TEST(Scheduler, ProgressShowsAStalledTick) {
  CaptureLogger log;
  std::mutex mu;
  std::condition_variable cv;
  bool stall = false, stalled = false;
  TickSteps steps;
  // A step that hangs, as a read of a hung file would.
  steps.ruleFileCheck = [&] {
    std::unique_lock g(mu);
    if (stall) {
      stalled = true;
      cv.notify_all();
      cv.wait(g, [&] { return !stall; });
    }
  };
  EXPECT_FALSE(util::SinceLastTick().has_value());  // no scheduler yet
  Scheduler sch(60, steps, log);
  std::jthread t([&](std::stop_token st) { sch.Run(st); });
  ASSERT_TRUE(testsupport::Eventually([] { return util::SchedulerProgress().ticks >= 1; }, std::chrono::seconds(5)));
  EXPECT_LT(*util::SinceLastTick(), 1500);
  EXPECT_GT(util::SchedulerProgress().lastTickWallMs, 0);
  {
    std::lock_guard g(mu);
    stall = true;
  }
  {
    std::unique_lock g(mu);
    ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(5), [&] { return stalled; }));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  EXPECT_GE(*util::SinceLastTick(), 2000);  // no tick ended while the step hung
  {
    std::lock_guard g(mu);
    stall = false;
  }
  cv.notify_all();
  ASSERT_TRUE(testsupport::Eventually([] { return *util::SinceLastTick() < 1500; }, std::chrono::seconds(5)));
  t.request_stop();
  t.join();
  EXPECT_FALSE(util::SinceLastTick().has_value());  // ended
}

}  // namespace
}  // namespace morvia::bpf
