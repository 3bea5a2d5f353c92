/*
 * Lays out the frame header: 1 + 1 + 8 + 4 + 4 + 4 bytes make the 22 of FRAME_HEADER_SIZE.
 */
#include "lib/net/secure/frame.h"

namespace morvia::secure {
namespace {

// Fills from the last byte back, so 0x0102 with N = 4 becomes 00 00 01 02, and returns the
// position after it.
template <int N>
uint8_t* putBE(uint8_t* p, uint64_t v) {
  for (int i = N - 1; i >= 0; --i) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
  return p + N;
}

}  // namespace

std::array<uint8_t, FRAME_HEADER_SIZE> FrameHeader(uint8_t code, int64_t pcode, int32_t oid,
                                                   int32_t transferKey, uint32_t length, uint8_t source) {
  std::array<uint8_t, FRAME_HEADER_SIZE> h{};
  uint8_t* p = h.data();
  *p++ = source;
  *p++ = code;
  p = putBE<8>(p, static_cast<uint64_t>(pcode));
  p = putBE<4>(p, static_cast<uint32_t>(oid));
  p = putBE<4>(p, static_cast<uint32_t>(transferKey));
  putBE<4>(p, length);
  return h;
}

}  // namespace morvia::secure
