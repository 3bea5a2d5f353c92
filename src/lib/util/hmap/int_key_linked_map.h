/*
 * Fixes the key of LinkedMap to int32_t, keeping its ordering and locking.
 */
#pragma once

#include <cstdint>

#include "lib/util/hmap/linked_map.h"

namespace morvia::hmap {

template <class V>
using IntKeyLinkedMap = LinkedMap<int32_t, V>;
using IntIntLinkedMap = LinkedMap<int32_t, int32_t>;

}  // namespace morvia::hmap
