// The relay of the kernel log ring into its own log file and the debug
// channel.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>

#include "bpf/objects.h"
#include "lib/logger/logger.h"

namespace morvia::bpf {

// The line of one record and the id it is logged under.
struct LogLine {
  std::string id;
  std::string text;
};
LogLine formatLog(const logMessage& rec);
// Writes one record to lg and raises it as debug message 301.
void makeLog(logger::Logger& lg, const logMessage& rec);

class LogRelay {
 public:
  LogRelay(Map logMapIndex, Map logMap);
  // Copies the records written since the last pass; false when the ring
  // index cannot be read (the relay then ends).
  bool Pass(logger::Logger& lg);
  uint32_t Position() const { return pos_; }

 private:
  Map index_, ring_;
  uint32_t size_;
  uint32_t pos_ = 0;
};

// The relay task: a pass at every second whose remainder by the interval is
// 2, until the ring index fails or stop. Returns when it ends.
void debugLogCheckTime(int intervalSeconds, const BpfObjects& objects, const std::string& home,
                       std::stop_token stop, logger::Logger* errorLog);

}  // namespace morvia::bpf
