#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace morvia::dateutil {

// A source of "now" in ms since the epoch. Components that act on the time of
// day (log file switching, cleanup, throttling) take one so tests can move the
// clock instead of waiting for midnight.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual int64_t Now() const = 0;
};

// The server-adjusted clock (dateutil::Now()).
class ServerClock final : public Clock {
 public:
  int64_t Now() const override;
};

// The machine's own clock, which no collector can move.
class LocalClock final : public Clock {
 public:
  int64_t Now() const override;
};

// A clock that only moves when told to; safe to read and set from any thread.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(int64_t start_ms) : now_(start_ms) {}
  int64_t Now() const override { return now_.load(std::memory_order_acquire); }
  void Set(int64_t ms) { now_.store(ms, std::memory_order_release); }
  void Advance(int64_t ms) { now_.fetch_add(ms, std::memory_order_acq_rel); }

 private:
  std::atomic<int64_t> now_;
};

// The shared server clock instance, the default wherever a clock is optional.
std::shared_ptr<const Clock> DefaultClock();

}  // namespace morvia::dateutil
