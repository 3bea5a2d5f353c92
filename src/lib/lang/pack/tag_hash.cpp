#include "lib/lang/pack/tag_hash.h"

#include <array>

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

constexpr auto kTable = makeTable();

}  // namespace

int64_t TagSetHash(io::ByteView bytes) {
  uint64_t h = ~uint64_t{0};
  for (const uint8_t b : bytes) h = (h >> 8) ^ kTable[(h ^ b) & 0xFF];
  return static_cast<int64_t>(~h);
}

}  // namespace morvia::pack
