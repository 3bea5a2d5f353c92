// Kernel session keys as keys of the collector's own tables.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bpf/records.h"

namespace morvia::bpf {

// Keys are zero-filled images, so their bytes decide equality.
struct SessionKeyHash {
  template <class K>
  std::size_t operator()(const K& k) const {
    return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(&k), sizeof k));
  }
};
struct SessionKeyEq {
  template <class K>
  bool operator()(const K& a, const K& b) const {
    return std::memcmp(&a, &b, sizeof a) == 0;
  }
};

template <class V>
using SessionKeyMap = std::unordered_map<ProcessSessionKey, V, SessionKeyHash, SessionKeyEq>;

// A lookup over the entries of one batch read: open addressing on the key
// bytes, with one index array instead of a node per key.
template <class K, class V>
class FlatLookup {
 public:
  explicit FlatLookup(std::vector<std::pair<K, V>> entries) : entries_(std::move(entries)) {
    std::size_t n = 16;
    while (n < entries_.size() * 2) n <<= 1;
    slots_.assign(n, kEmpty);
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      std::size_t s = SessionKeyHash{}(entries_[i].first) & (n - 1);
      while (slots_[s] != kEmpty) s = (s + 1) & (n - 1);
      slots_[s] = static_cast<uint32_t>(i);
    }
  }
  const V* Find(const K& k) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t s = SessionKeyHash{}(k) & mask; slots_[s] != kEmpty; s = (s + 1) & mask)
      if (SessionKeyEq{}(entries_[slots_[s]].first, k)) return &entries_[slots_[s]].second;
    return nullptr;
  }

 private:
  static constexpr uint32_t kEmpty = UINT32_MAX;
  std::vector<std::pair<K, V>> entries_;
  std::vector<uint32_t> slots_;
};

// The key of one interval row: the session key after port merging, the
// protocol (TCP and UDP between the same ends are different rows) and the
// address NAT sent the session to (each backend of a service its own row).
struct RowKey {
  ProcessSessionKey session;
  mv_u32 natDaddr;
  mv_u8 natDaddrv6[16];
  mv_u8 protocol;
  mv_u8 pad[3];
};
static_assert(sizeof(RowKey) == 76, "RowKey has no hidden padding");

// A zero-filled row key.
inline RowKey MakeRowKey(const ProcessSessionKey& merged, const SessionStateValue& s) {
  RowKey k;
  std::memset(&k, 0, sizeof k);
  k.session = merged;
  k.natDaddr = s.natDaddr;
  std::memcpy(k.natDaddrv6, s.natDaddrv6, sizeof k.natDaddrv6);
  k.protocol = s.protocol;
  return k;
}

template <class V>
using RowKeyMap = std::unordered_map<RowKey, V, SessionKeyHash, SessionKeyEq>;

}  // namespace morvia::bpf
