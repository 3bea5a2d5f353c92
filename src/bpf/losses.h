// What the kernel could not record, counted there exactly by cause
// (lossCount): read every second, published as metrics at once and logged
// once a minute.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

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

// Runs the kernel skipped because the same program was already running on
// the CPU (bpf_prog_info.recursion_misses), summed over the given programs.
uint64_t ReadSkippedRuns(const std::vector<int>& programFds);
// The loaded programs whose every skipped run may lose what it counts: all
// but the pairs of a program and its spare, where only a run both skip is
// lost (the count side's then shows as a lost return).
std::vector<int> SkipCountedPrograms(const BpfObjects& objects);

class LossTally {
 public:
  // Reads the kernel's counters; what they grew by since the last read goes
  // to the metrics and to the minute's sums. Counters that went back (the
  // probes were loaded again) count from zero.
  void Poll(const Map& lossCount);
  // The same for the runs the kernel skipped (ReadSkippedRuns).
  void PollSkipped(const std::vector<int>& programFds);
  // Logs every cause that lost something since the last call, and starts over.
  void LogMinute(logger::Logger& log);
  const LossCounts& Minute() const { return minute_; }

 private:
  LossCounts last_{};
  LossCounts minute_{};
  uint64_t lastSkipped_ = 0, minuteSkipped_ = 0;
};

}  // namespace morvia::bpf
