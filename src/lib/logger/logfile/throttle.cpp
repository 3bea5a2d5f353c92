/*
 * Decides by key and time whether a repeated entry may be written again.
 */
#include "lib/logger/logfile/throttle.h"

#include <string>

namespace morvia::logfile {

bool Throttle::Pass(std::string_view key, int64_t now, int interval_seconds) {
  if (interval_seconds <= 0) return true;
  std::string k(key);
  std::lock_guard<std::mutex> g(mu_);
  // An unknown key counts as written at 0. Dropped entries do not extend the wait: after a pass at
  // 50000 with interval 10, 59999 is dropped and 60000 passes.
  int64_t last = last_.Get(k).value_or(0);
  if (now < last + int64_t{interval_seconds} * 1000) return false;
  last_.PutLast(k, now);
  return true;
}

size_t Throttle::Size() const {
  std::lock_guard<std::mutex> g(mu_);
  return last_.Size();
}

}  // namespace morvia::logfile
