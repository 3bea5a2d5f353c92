// What the kernel could not record, counted there exactly by cause
// (lossCount): read every second, published as metrics at once and logged
// once a minute.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "bpf/objects.h"
#include "lib/logger/logger.h"

namespace morvia::bpf {

using LossCounts = std::array<uint64_t, MV_LOSS_CAUSES>;

struct LossCause {
  const char* logId;
  const char* text;  // a "%d" takes the count of the minute
  const char* what;  // labels of morvia_dropped_total
  const char* cause;
};
// By MV_LOSS_* index.
const std::array<LossCause, MV_LOSS_CAUSES>& LossCauses();

// The counters summed over every CPU; none when the map cannot be read.
std::optional<LossCounts> ReadLossCounts(const Map& lossCount);

class LossTally {
 public:
  // Reads the kernel's counters; what they grew by since the last read goes
  // to the metrics and to the minute's sums. Counters that went back (the
  // probes were loaded again) count from zero.
  void Poll(const Map& lossCount);
  // Logs every cause that lost something since the last call, and starts over.
  void LogMinute(logger::Logger& log);
  const LossCounts& Minute() const { return minute_; }

 private:
  LossCounts last_{};
  LossCounts minute_{};
};

}  // namespace morvia::bpf
