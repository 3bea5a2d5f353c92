#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace morvia::io {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// The largest frame a collector may send; no single read of received bytes may
// ask for more than this.
inline constexpr int64_t kMaxReadSize = 8 * 1024 * 1024;

// Assembles the 8 bytes from pos big-endian into a signed 64-bit value.
int64_t ToLong(ByteView bytes, size_t pos);
// The 8 big-endian bytes of the double's bit pattern.
Bytes ToBytesDouble(double v);

}  // namespace morvia::io
