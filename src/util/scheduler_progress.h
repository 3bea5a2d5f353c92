// The scheduler's progress: when it started and when its last tick ended,
// so the health verdict (and anything that serves health to operators) can
// tell a running scheduler from a stalled one.
#pragma once

#include <cstdint>
#include <optional>

namespace morvia::util {

struct TickRecord {
  int64_t startedMonoMs = 0;   // monotonic clock, when the scheduler began; 0 before
  int64_t lastTickMonoMs = 0;  // monotonic clock, end of the last tick; 0 before the first
  int64_t lastTickWallMs = 0;  // system clock, end of the last tick; 0 before the first
  uint64_t ticks = 0;          // ticks finished
};

// Monotonic milliseconds (CLOCK_MONOTONIC), the clock the record is kept in.
int64_t MonotonicMillis();

// Written by the scheduler thread only.
void RecordSchedulerStart();
void RecordSchedulerTick();
// Forgets the record (the scheduler has ended).
void RecordSchedulerStop();

TickRecord SchedulerProgress();

// Milliseconds since the last tick ended, or since the scheduler started when
// no tick has ended yet; nullopt while no scheduler runs.
std::optional<int64_t> SinceLastTick();

}  // namespace morvia::util
