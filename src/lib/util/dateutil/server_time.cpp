#include "lib/util/dateutil/server_time.h"

#include <atomic>
#include <chrono>

namespace morvia::dateutil {
namespace {

// Written by the receiver task, read by every producer; a reader may see the
// old or the new value, which is fine for a clock offset.
std::atomic<int64_t> delta{0};

}  // namespace

int64_t SystemNow() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ns / 1000000;
}

int64_t Now() { return SystemNow() + delta.load(std::memory_order_relaxed); }

int64_t ServerDelta(int64_t server_time, int64_t now, double factor) {
  int64_t d = 0;
  if (__builtin_sub_overflow(server_time, now, &d)) d = server_time < now ? INT64_MIN : INT64_MAX;
  if (d == 0) return 0;
  // A forged time far off is held within range, so Now() cannot overflow.
  constexpr double kLimit = 9.0e18;
  const double scaled = static_cast<double>(d) * factor;
  if (scaled >= kLimit) return static_cast<int64_t>(kLimit);
  if (scaled <= -kLimit) return -static_cast<int64_t>(kLimit);
  // Conversion to an integer truncates toward zero.
  return static_cast<int64_t>(scaled);
}

int64_t SetServerTime(int64_t server_time, double factor) {
  int64_t d = ServerDelta(server_time, SystemNow(), factor);
  delta.store(d, std::memory_order_relaxed);
  return d;
}

int64_t GetDelta() { return delta.load(std::memory_order_relaxed); }

}  // namespace morvia::dateutil
