// Reads the keepalive stream: exact-length reads and big-endian integers
// over one connected stream socket.
#pragma once

#include <cstdint>
#include <vector>

#include "lib/util/result/result.h"

namespace morvia::util::io {

using Bytes = std::vector<uint8_t>;

// Largest single read a peer may ask for.
inline constexpr int64_t kMaxReadBytes = 20971520;

class NetReadHelper {
 public:
  explicit NetReadHelper(int fd) : fd_(fd) {}

  // Reads exactly n bytes, or fails on the first read error or end of stream.
  result::Result<Bytes> ReadBytes(int64_t n);
  result::Result<int16_t> ReadShort();
  result::Result<int32_t> ReadInt();
  // A 4-byte length, then that many bytes; lengths outside 0..max fail.
  result::Result<Bytes> ReadIntBytesLimit(int32_t max);

 private:
  int fd_;  // borrowed
};

}  // namespace morvia::util::io
