/*
 * One alias template and two fixed aliases of LinkedMap, all keyed by std::string.
 */
#pragma once

#include <string>

#include "lib/util/hmap/linked_map.h"

namespace morvia::hmap {

template <class V>
using StringKeyLinkedMap = LinkedMap<std::string, V>;
using StringIntLinkedMap = LinkedMap<std::string, int32_t>;
using StringLongLinkedMap = LinkedMap<std::string, int64_t>;

}  // namespace morvia::hmap
