/*
 * Lengths of time units in milliseconds, 64-bit because products with day counts soon outgrow 32
 * bits.
 */
#pragma once

#include <cstdint>

namespace morvia::dateutil {

inline constexpr int64_t MILLIS_PER_SECOND = 1000;
inline constexpr int64_t MILLIS_PER_MINUTE = 60000;
inline constexpr int64_t MILLIS_PER_FIVE_MINUTE = 300000;
inline constexpr int64_t MILLIS_PER_TEN_MINUTE = 600000;
inline constexpr int64_t MILLIS_PER_HOUR = 3600000;
inline constexpr int64_t MILLIS_PER_DAY = 86400000;

}  // namespace morvia::dateutil
