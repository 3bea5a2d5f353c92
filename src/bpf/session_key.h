// Kernel session keys as keys of the collector's own tables.
#pragma once

#include <cstring>
#include <string_view>
#include <unordered_map>

#include "bpf/records.h"

namespace morvia::bpf {

// Keys are zero-filled images, so their bytes decide equality.
struct SessionKeyHash {
  std::size_t operator()(const ProcessSessionKey& k) const {
    return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(&k), sizeof k));
  }
};
struct SessionKeyEq {
  bool operator()(const ProcessSessionKey& a, const ProcessSessionKey& b) const {
    return std::memcmp(&a, &b, sizeof a) == 0;
  }
};

template <class V>
using SessionKeyMap = std::unordered_map<ProcessSessionKey, V, SessionKeyHash, SessionKeyEq>;

}  // namespace morvia::bpf
