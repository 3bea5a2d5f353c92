#include "lib/lang/pack/tag_hash.h"

#include <array>
#include <cstddef>

namespace morvia::pack {

namespace {

constexpr std::array<uint64_t, 256> makeTable() {
  std::array<uint64_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[i] = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(c)));
  }
  return t;
}

// Tables for eight bytes a step: entry k of a byte is its table entry carried
// k bytes further. Valid because the table is linear over XOR (CRC-32's is,
// and sign extension keeps it so).
constexpr std::array<std::array<uint64_t, 256>, 8> makeSlices() {
  std::array<std::array<uint64_t, 256>, 8> t{};
  t[0] = makeTable();
  for (int k = 1; k < 8; ++k)
    for (int i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
  return t;
}

constexpr auto kSlices = makeSlices();

}  // namespace

int64_t TagSetHash(io::ByteView bytes) {
  const auto& t = kSlices;
  uint64_t h = ~uint64_t{0};
  const uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t x = h;
    for (int i = 0; i < 8; ++i) x ^= uint64_t{p[i]} << (8 * i);
    h = t[7][x & 0xFF] ^ t[6][(x >> 8) & 0xFF] ^ t[5][(x >> 16) & 0xFF] ^ t[4][(x >> 24) & 0xFF] ^
        t[3][(x >> 32) & 0xFF] ^ t[2][(x >> 40) & 0xFF] ^ t[1][(x >> 48) & 0xFF] ^ t[0][x >> 56];
  }
  for (; n > 0; ++p, --n) h = (h >> 8) ^ t[0][(h ^ *p) & 0xFF];
  return static_cast<int64_t>(~h);
}

}  // namespace morvia::pack
