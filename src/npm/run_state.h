// Whether monitoring was started, and when; whether the boot is still under
// way, since when, and whether it waits for its first collector connection:
// written by the boot, read by the health verdict.
#pragma once

#include <atomic>
#include <cstdint>

namespace morvia::npm {

struct RunState {
  std::atomic<bool> isRun{false};
  std::atomic<int64_t> runDate{0};  // system clock, ms
  std::atomic<int64_t> bootDate{0};  // system clock, ms; 0 once the boot returned
  std::atomic<bool> waitingForCollector{false};
};

// Marks the boot under way for its scope.
class BootUnderWay {
 public:
  BootUnderWay(RunState& run, int64_t now) : run_(run) { run_.bootDate = now; }
  ~BootUnderWay() { run_.bootDate = 0; }
  BootUnderWay(const BootUnderWay&) = delete;
  BootUnderWay& operator=(const BootUnderWay&) = delete;

 private:
  RunState& run_;
};

RunState& GetRunState();

}  // namespace morvia::npm
