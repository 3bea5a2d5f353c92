#pragma once

#include <cstdint>
#include <mutex>
#include <string_view>

#include "lib/util/hmap/string_key_linked_map.h"

namespace morvia::logfile {

// Damps repeated entries: remembers when each key was last written (ms) and
// lets a key through at most once per interval. Bounded at kMaxKeys keys; the
// key written longest ago is dropped first.
class Throttle {
 public:
  static constexpr int kMaxKeys = 1000;

  Throttle() : last_(kMaxKeys) {}

  // True when `key` may be written at `now` (and records it); an interval of
  // 0 or less lets everything through.
  bool Pass(std::string_view key, int64_t now, int interval_seconds);

  size_t Size() const;

 private:
  mutable std::mutex mu_;  // makes look-up and record one step
  hmap::StringLongLinkedMap last_;
};

}  // namespace morvia::logfile
