// Kernel session keys as keys of the collector's own tables.
#pragma once

#include <cstring>
#include <string_view>
#include <unordered_map>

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
