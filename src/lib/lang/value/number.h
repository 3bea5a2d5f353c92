// Numeric conversions that stay defined on any input from the wire.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace morvia::value {

// A double as a 64-bit integer, truncated toward zero and clamped to the
// range; NaN gives 0.
inline int64_t DoubleToLong(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (v < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// Two's complement wrap-around instead of signed overflow.
template <class T>
T WrapAdd(T a, T b) {
  using U = std::make_unsigned_t<T>;
  return static_cast<T>(static_cast<U>(a) + static_cast<U>(b));
}

// a / b for b != 0, wrapping the one overflowing case (minimum / -1).
template <class T>
T WrapDiv(T a, T b) {
  if (b == -1) return static_cast<T>(std::make_unsigned_t<T>{0} - static_cast<std::make_unsigned_t<T>>(a));
  return a / b;
}

}  // namespace morvia::value
