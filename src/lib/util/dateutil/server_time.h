#pragma once

#include <cstdint>

namespace morvia::dateutil {

// Wall-clock time of this host in ms since the epoch (truncated from ns).
int64_t SystemNow();

// Server-adjusted now: SystemNow() plus the offset learnt from the collector.
// Every pack and report time comes from here.
int64_t Now();

// Sets the process-wide offset to the server's clock from a server time in ms;
// the difference to SystemNow() is scaled by `factor` (1 in normal use) and
// truncated toward zero. Returns the new offset.
int64_t SetServerTime(int64_t server_time, double factor);

// The offset SetServerTime would set for `server_time` read at local time `now`.
int64_t ServerDelta(int64_t server_time, int64_t now, double factor);

// The current offset in ms (server minus local).
int64_t GetDelta();

}  // namespace morvia::dateutil
