/*
 * Keeps the scheduler's start, last tick and tick count in process-wide atomics, so other threads
 * can read them without a lock. The three Record functions write them, and SinceLastTick works on
 * one SchedulerProgress reading. Its fields are loaded one by one, so a tick ending meanwhile may
 * show in only some of them.
 */
#include "util/scheduler_progress.h"

#include <time.h>

#include <atomic>
#include <chrono>

namespace morvia::util {

namespace {

std::atomic<int64_t> g_started{0};
std::atomic<int64_t> g_lastMono{0};
std::atomic<int64_t> g_lastWall{0};
std::atomic<uint64_t> g_ticks{0};

int64_t WallMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

int64_t MonotonicMillis() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void RecordSchedulerStart() {
  g_lastMono = 0;
  g_lastWall = 0;
  g_ticks = 0;
  // Never 0, so a start right after boot still reads as started.
  g_started = MonotonicMillis() | 1;
}

void RecordSchedulerTick() {
  g_lastWall = WallMillis();
  g_lastMono = MonotonicMillis();
  g_ticks.fetch_add(1);
}

void RecordSchedulerStop() {
  g_started = 0;
  g_lastMono = 0;
  g_lastWall = 0;
  g_ticks = 0;
}

TickRecord SchedulerProgress() {
  return TickRecord{g_started.load(), g_lastMono.load(), g_lastWall.load(), g_ticks.load()};
}

std::optional<int64_t> SinceLastTick() {
  const TickRecord r = SchedulerProgress();
  if (r.startedMonoMs == 0) return std::nullopt;
  // Before the first tick the start time stands in: started at 5001 and asked at 8001 gives 3000.
  const int64_t mark = r.lastTickMonoMs != 0 ? r.lastTickMonoMs : r.startedMonoMs;
  return MonotonicMillis() - mark;
}

}  // namespace morvia::util
