// The put rules shared by the single and the double queue. Both run with the
// owning queue's lock held.
#pragma once

#include <functional>
#include <utility>

#include "lib/util/list/linked_list.h"

namespace morvia::queue::detail {

template <class T>
using Callback = std::function<void(T)>;

inline bool HasRoom(const auto& list, int capacity) {
  return capacity <= 0 || list.Size() < static_cast<std::size_t>(capacity);
}

// Appends when there is room; otherwise hands the entry to `failed`.
template <class T>
bool Put(list::LinkedList<T>& list, int capacity, const Callback<T>& failed, T entry) {
  if (HasRoom(list, capacity)) {
    list.AddLast(std::move(entry));
    return true;
  }
  if (failed) failed(std::move(entry));
  return false;
}

// Appends, first evicting the oldest entries into `overflowed` until there is
// room; returns false when anything was evicted.
template <class T>
bool PutForce(list::LinkedList<T>& list, int capacity, const Callback<T>& overflowed, T entry) {
  bool room = HasRoom(list, capacity);
  while (!HasRoom(list, capacity)) {
    auto old = list.RemoveFirst();
    if (!old) break;
    if (overflowed) overflowed(std::move(*old));
  }
  list.AddLast(std::move(entry));
  return room;
}

}  // namespace morvia::queue::detail
