// Whole-map reads for the harvest: one batch call where the kernel has it,
// else a key walk that does not repeat keys when the walk restarts.
#pragma once

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "bpf/objects.h"

namespace morvia::bpf {

// Keys and values as byte images, count of each.
struct MapBytes {
  std::vector<uint8_t> keys;
  std::vector<uint8_t> values;
  std::size_t count = 0;
};

// Every entry of m; with drain each entry read is also deleted. Entries that
// cannot be read are skipped.
MapBytes ReadMapBytes(const Map& m, bool drain);
// The key walk alone (kernels without batch operations).
MapBytes ReadMapBytesByWalk(const Map& m, bool drain);

template <class K, class V>
std::vector<std::pair<K, V>> ReadMap(const Map& m, bool drain) {
  std::vector<std::pair<K, V>> out;
  if (!m.valid() || m.KeySize() != sizeof(K) || m.ValueSize() != sizeof(V)) return out;
  MapBytes b = ReadMapBytes(m, drain);
  out.resize(b.count);
  for (std::size_t i = 0; i < b.count; ++i) {
    std::memcpy(&out[i].first, b.keys.data() + i * sizeof(K), sizeof(K));
    std::memcpy(&out[i].second, b.values.data() + i * sizeof(V), sizeof(V));
  }
  return out;
}

}  // namespace morvia::bpf
