/*
 * Binds the server and local clocks to their time sources and keeps one shared server clock as
 * default.
 */
#include "lib/util/dateutil/clock.h"

#include "lib/util/dateutil/server_time.h"

namespace morvia::dateutil {

// Unqualified, Now() would find this member and recurse.
int64_t ServerClock::Now() const { return dateutil::Now(); }

int64_t LocalClock::Now() const { return SystemNow(); }

std::shared_ptr<const Clock> DefaultClock() {
  static const std::shared_ptr<const Clock> clock = std::make_shared<ServerClock>();
  return clock;
}

}  // namespace morvia::dateutil
