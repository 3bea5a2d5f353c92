/*
 * Converts 8-byte values in big-endian order, the highest byte first.
 */
#include "lib/io/bytes.h"

#include <bit>
#include <stdexcept>

namespace morvia::io {

int64_t ToLong(ByteView bytes, size_t pos) {
  // Compared by subtraction, since pos + 8 could wrap for a very large pos.
  if (pos > bytes.size() || bytes.size() - pos < 8) throw std::out_of_range("ToLong: fewer than 8 bytes");
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v = (v << 8) | bytes[pos + i];
  return static_cast<int64_t>(v);
}

Bytes ToBytesDouble(double v) {
  const auto bits = std::bit_cast<uint64_t>(v);
  Bytes out(8);
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
  return out;
}

}  // namespace morvia::io
