#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace morvia::dateutil {

// One calendar day of a DateTimeHelper; the texts are formatted once when the
// helper is built so that stamps need only a division and a lookup.
struct Day {
  int yyyy = 0;
  int mm = 0;
  int dd = 0;
  std::string date;       // "YYYYMMDD"
  std::string_view wday;  // "Mon" .. "Sun" (Thursday is "Thr")
  int64_t time = 0;       // ms since the epoch at the start of the day
};

}  // namespace morvia::dateutil
