// Ordering rules shared by the value classes.
#pragma once

#include <algorithm>
#include <cstdint>

#include "lib/lang/value/value.h"

namespace morvia::value::internal {

// Different classes order by their type codes, wrapped to an unsigned byte.
inline int CompareTypes(const Value& self, const Value& other) {
  return static_cast<uint8_t>(self.GetValueType() - other.GetValueType());
}

// Numbers and texts sort descending: 1 when the own value is the smaller.
template <class T>
int CompareScalar(const T& own, const T& other) {
  if (own == other) return 0;
  return own < other ? 1 : -1;
}

// Own size minus other size, kept within int.
inline int CompareSizes(size_t own, size_t other) {
  const auto diff = static_cast<int64_t>(own) - static_cast<int64_t>(other);
  return static_cast<int>(std::clamp<int64_t>(diff, INT32_MIN, INT32_MAX));
}

// Sequences compare element by element ascending, then by length.
template <class Seq>
int CompareSeq(const Seq& own, const Seq& other) {
  const size_t n = std::min(own.size(), other.size());
  for (size_t i = 0; i < n; ++i) {
    if (other[i] < own[i]) return 1;
    if (own[i] < other[i]) return -1;
  }
  return CompareSizes(own.size(), other.size());
}

}  // namespace morvia::value::internal
