#include "npm/health.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "lib/logger/empty_logger.h"
#include "util/scheduler_progress.h"

namespace morvia::npm {
namespace {

namespace fs = std::filesystem;

class MapConfig : public config::Config {
 public:
  std::string GetValue(const std::string& key) const override {
    auto it = values.find(key);
    return it == values.end() ? "" : it->second;
  }
  std::map<std::string, std::string> values;
};

class HealthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/morvia-health-XXXXXX";
    home_ = ::mkdtemp(tmpl);
    fs::create_directories(home_ / "logs");
    run_.isRun = true;
    run_.runDate = 0;
  }
  void TearDown() override { fs::remove_all(home_); }

  Health Make() {
    HealthDeps d;
    d.run = &run_;
    d.config = [this]() -> const config::Config& { return config_; };
    d.pcode = [this] { return pcode_; };
    d.oid = [this] { return oid_; };
    d.cpuPercent = [this]() -> result::Result<double> {
      if (cpuFails_) return result::Error{"no such process"};
      if (!cpuSecondsAt_) return cpu_;
      // As the real meter: since the process started at the first call,
      // since the previous call after that.
      const double cpu = cpuSecondsAt_(now_);
      const double percent = 100.0 * (cpu - meterCpu_) / (static_cast<double>(now_ - meterAt_) / 1000.0);
      meterCpu_ = cpu, meterAt_ = now_;
      return percent;
    };
    d.sinceLastTick = [this] { return sinceTick_; };
    d.systemNow = [this] { return now_; };
    d.serverNow = [] { return int64_t{1765780200000}; };  // 2025-12-15 06:30 UTC
    d.home = home_.string();
    d.profilerStart = [this](const std::string&) { return ++starts_, true; };
    d.profilerStop = [this] { ++stops_; };
    return Health(std::move(d));
  }

  fs::path home_;
  RunState run_;
  MapConfig config_;
  int64_t pcode_ = 7, now_ = 200000;
  int32_t oid_ = 9;
  double cpu_ = 1;
  bool cpuFails_ = false;
  std::optional<int64_t> sinceTick_;
  std::function<double(int64_t)> cpuSecondsAt_;  // the worker's CPU seconds at a time
  double meterCpu_ = 0;
  int64_t meterAt_ = 0;  // the process start
  int starts_ = 0, stops_ = 0;
  logger::EmptyLogger log_;
};

TEST_F(HealthTest, GracePeriodAndIdleWorkerAreAlwaysGood) {
  run_.isRun = false;
  auto h = Make();
  cpu_ = 100;
  pcode_ = 0;
  EXPECT_TRUE(h.IsOK(log_));  // never started: good forever
  run_.isRun = true;
  run_.runDate = now_ - 60000;
  EXPECT_TRUE(h.IsOK(log_));  // within 120 s of the start
  EXPECT_TRUE(h.IsOK(log_));
  now_ += 70000;
  EXPECT_TRUE(h.IsOK(log_));   // this check ends the grace period
  EXPECT_FALSE(h.IsOK(log_));  // then the missing project code counts
}

TEST_F(HealthTest, ConsecutiveChecksOverTheLimit) {
  struct Case {
    std::vector<double> usage;
    std::vector<bool> verdicts;
  } cases[] = {
      {{6, 6, 6}, {true, true, false}},
      {{6, 6, 4, 6, 6}, {true, true, true, true, true}},
      {{5, 5, 5, 5}, {true, true, true, true}},  // exactly the limit is not over it
  };
  for (const auto& c : cases) {
    auto h = Make();
    h.IsOK(log_);  // grace ends
    for (size_t i = 0; i < c.usage.size(); ++i) {
      cpu_ = c.usage[i];
      EXPECT_EQ(h.IsOK(log_), c.verdicts[i]) << "check " << i;
    }
  }
}

TEST_F(HealthTest, StartUpBelongsToTheGraceNotToTheFirstCheck) {
  // A start that took a whole CPU for 200 s (probe load under emulation),
  // then 1%: the first check after the grace measures from its end.
  meterAt_ = 0;
  run_.runDate = 200000;
  cpuSecondsAt_ = [](int64_t t) { return t <= 200000 ? t / 1000.0 : 200 + 0.01 * (t - 200000) / 1000.0; };
  auto h = Make();
  for (now_ = 200000; now_ <= 200000 + 120000; now_ += 60000) EXPECT_TRUE(h.IsOK(log_));
  now_ += 1;  // past the grace: this check ends it
  EXPECT_TRUE(h.IsOK(log_));
  for (int i = 0; i < 3; ++i) {
    now_ += 60000;
    EXPECT_TRUE(h.IsOK(log_));
    EXPECT_EQ(h.CpuOver(), 0) << "check " << i;
  }
}

TEST_F(HealthTest, IdentityAndUnreadableUsage) {
  auto h = Make();
  h.IsOK(log_);
  oid_ = 0;
  EXPECT_FALSE(h.IsOK(log_));
  oid_ = 9;
  cpu_ = 50;
  EXPECT_TRUE(h.IsOK(log_));
  EXPECT_EQ(h.CpuOver(), 1);
  cpuFails_ = true;  // unreadable: good, and the count stays
  EXPECT_TRUE(h.IsOK(log_));
  EXPECT_EQ(h.CpuOver(), 1);
}

// A boot that never reaches monitoring is stuck once it took too long, but
// not while it waits for its collector, and not once it has returned.
TEST_F(HealthTest, StuckBootIsAProblemButWaitingForTheCollectorIsNot) {
  run_.isRun = false;
  struct Case {
    int64_t bootAge;  // ms since the boot began; -1: no boot under way
    bool waiting;
    bool ok;
  };
  const Case cases[] = {
      {-1, false, true},                 // the boot returned without monitoring (no eBPF): idle, healthy
      {60000, false, true},              // a probe load under way
      {kBootStallMs, false, true},       // exactly the limit is not over it
      {kBootStallMs + 1, false, false},  // stuck
      {kBootStallMs * 10, true, true},   // still waiting for the first collector connection
  };
  for (const auto& c : cases) {
    auto h = Make();
    run_.bootDate = c.bootAge < 0 ? 0 : now_ - c.bootAge;
    run_.waitingForCollector = c.waiting;
    EXPECT_EQ(h.IsOK(log_), c.ok) << c.bootAge << (c.waiting ? " waiting" : "");
  }
}

TEST_F(HealthTest, StalledSchedulerIsAProblem) {
  auto h = Make();
  sinceTick_ = 500000;
  EXPECT_TRUE(h.IsOK(log_));  // the grace period covers a slow first load
  EXPECT_FALSE(h.IsOK(log_));
  sinceTick_ = kSchedulerStallMs;  // exactly the limit is not over it
  EXPECT_TRUE(h.IsOK(log_));
  sinceTick_ = kSchedulerStallMs + 1;
  EXPECT_FALSE(h.IsOK(log_));
  sinceTick_ = std::nullopt;  // no scheduler runs (probes did not load): nothing to judge
  EXPECT_TRUE(h.IsOK(log_));
}

TEST_F(HealthTest, HeavyUsageLeavesAProfileFileClosedAtTheNextCheck) {
  config_.values["CPUHeavyOverLimit"] = "20";
  auto h = Make();
  h.IsOK(log_);
  cpu_ = 20;  // exactly the heavy limit starts a profile
  EXPECT_TRUE(h.IsOK(log_));
  EXPECT_EQ(starts_, 1);
  const fs::path file = home_ / "logs" / "cpu_percent-20251215-0630.dump";
  EXPECT_EQ(h.ProfilePath(), file.string());
  EXPECT_TRUE(fs::exists(file));
  cpu_ = 1;
  EXPECT_TRUE(h.IsOK(log_));
  EXPECT_EQ(stops_, 1);
  // A second request in the same minute finds the file and starts nothing.
  cpu_ = 25;
  h.IsOK(log_);
  EXPECT_EQ(starts_, 1);
}

// The verdict the worker runs with reads its own process over the last check
// period and the scheduler's real progress, not a whole-life average.
TEST(HealthDefaults, CpuOverTheLastPeriodAndTheSchedulersProgress) {
  HealthDeps d = DefaultHealthDeps();
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
  volatile uint64_t spin = 0;
  while (std::chrono::steady_clock::now() < until) spin = spin + 1;
  auto busy = d.cpuPercent();
  ASSERT_TRUE(busy) << busy.error().message;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto quiet = d.cpuPercent();
  ASSERT_TRUE(quiet) << quiet.error().message;
  EXPECT_LT(*quiet, 10.0) << "a quiet half second after " << *busy << " %";

  ASSERT_TRUE(d.sinceLastTick);
  util::RecordSchedulerStart();
  util::RecordSchedulerTick();
  const auto since = d.sinceLastTick();
  ASSERT_TRUE(since.has_value());
  EXPECT_LT(*since, 5000);
}

}  // namespace
}  // namespace morvia::npm
