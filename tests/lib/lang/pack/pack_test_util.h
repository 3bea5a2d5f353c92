/*
 * Builds expected byte strings for the pack tests from literals, joined pieces and runs of zeros.
 */
#pragma once

#include <initializer_list>

#include "lib/io/bytes.h"

namespace morvia::pack::testing {

inline io::Bytes B(std::initializer_list<int> v) {
  io::Bytes out;
  // The cast keeps the low eight bits, so -1 becomes 0xFF.
  for (int x : v) out.push_back(static_cast<uint8_t>(x));
  return out;
}

inline io::Bytes Cat(std::initializer_list<io::Bytes> parts) {
  io::Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline io::Bytes Zeros(size_t n) { return io::Bytes(n, 0); }

}  // namespace morvia::pack::testing
