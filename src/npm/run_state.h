// Whether monitoring was started, and when: written once by the boot, read by
// the health verdict.
#pragma once

#include <atomic>
#include <cstdint>

namespace morvia::npm {

struct RunState {
  std::atomic<bool> isRun{false};
  std::atomic<int64_t> runDate{0};  // system clock, ms
};

RunState& GetRunState();

}  // namespace morvia::npm
