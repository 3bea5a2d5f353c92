// Insertion-ordered hash maps with an optional entry limit. The order is the
// order of entries on the wire for map values and parameter packs, so every
// put mode keeps it exactly; every public operation takes the map's own lock.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iterator>
#include <list>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace morvia::hmap {

enum PutMode { PUT_FORCE_FIRST = 1, PUT_FORCE_LAST = 2, PUT_FIRST = 3, PUT_LAST = 4 };

template <class K, class V, class Hash = std::hash<K>>
class LinkedMap {
 public:
  using Entry = std::pair<K, V>;

  LinkedMap() = default;
  explicit LinkedMap(int max) : max_(max) {}
  LinkedMap(const LinkedMap& other) {
    std::lock_guard g(other.mu_);
    max_ = other.max_;
    for (const auto& e : other.order_) appendLocked(e.first, e.second);
  }
  LinkedMap& operator=(const LinkedMap& other) {
    if (this == &other) return *this;
    LinkedMap copy(other);
    std::scoped_lock g(mu_);
    order_.swap(copy.order_);
    index_.swap(copy.index_);
    max_ = copy.max_;
    return *this;
  }

  // An existing key keeps its place and takes the new value; a new key goes last.
  std::optional<V> Put(const K& key, V value) { return put(key, std::move(value), PUT_LAST); }
  // As Put, but an existing key also moves to the end.
  std::optional<V> PutLast(const K& key, V value) { return put(key, std::move(value), PUT_FORCE_LAST); }
  // A new key goes to the front and an existing key moves there.
  std::optional<V> PutFirst(const K& key, V value) { return put(key, std::move(value), PUT_FORCE_FIRST); }
  std::optional<V> PutMode(const K& key, V value, enum PutMode mode) {
    return put(key, std::move(value), mode);
  }

  std::optional<V> Get(const K& key) const {
    std::lock_guard g(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    return it->second->second;
  }
  bool ContainsKey(const K& key) const {
    std::lock_guard g(mu_);
    return index_.count(key) != 0;
  }
  std::optional<V> Remove(const K& key) {
    std::lock_guard g(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    V v = std::move(it->second->second);
    order_.erase(it->second);
    index_.erase(it);
    return v;
  }
  std::optional<Entry> RemoveFirst() {
    std::lock_guard g(mu_);
    if (order_.empty()) return std::nullopt;
    return eraseLocked(order_.begin());
  }
  std::optional<Entry> RemoveLast() {
    std::lock_guard g(mu_);
    if (order_.empty()) return std::nullopt;
    return eraseLocked(std::prev(order_.end()));
  }
  std::optional<K> GetFirstKey() const {
    return edge<K>(true, [](const Entry& e) { return e.first; });
  }
  std::optional<K> GetLastKey() const {
    return edge<K>(false, [](const Entry& e) { return e.first; });
  }
  std::optional<V> GetFirstValue() const {
    return edge<V>(true, [](const Entry& e) { return e.second; });
  }
  std::optional<V> GetLastValue() const {
    return edge<V>(false, [](const Entry& e) { return e.second; });
  }

  size_t Size() const {
    std::lock_guard g(mu_);
    return order_.size();
  }
  bool IsEmpty() const { return Size() == 0; }
  bool IsFull() const {
    std::lock_guard g(mu_);
    return max_ > 0 && order_.size() >= static_cast<size_t>(max_);
  }
  void Clear() {
    std::lock_guard g(mu_);
    order_.clear();
    index_.clear();
  }
  // Limit on entries; 0 or less means none. Applies to the next new key.
  void SetMax(int max) {
    std::lock_guard g(mu_);
    max_ = max;
  }
  int Max() const {
    std::lock_guard g(mu_);
    return max_;
  }
  std::vector<K> KeyArray() const {
    std::lock_guard g(mu_);
    std::vector<K> keys;
    keys.reserve(order_.size());
    for (const auto& e : order_) keys.push_back(e.first);
    return keys;
  }
  // A copy of the entries in order; safe to walk while others change the map.
  std::vector<Entry> Entries() const {
    std::lock_guard g(mu_);
    return {order_.begin(), order_.end()};
  }
  // Visits the entries in order under the lock; fn must not call back into the map.
  template <class Fn>
  void ForEach(Fn&& fn) const {
    std::lock_guard g(mu_);
    for (const auto& e : order_) fn(e.first, e.second);
  }
  // Reorders the entries by less (not necessarily stable).
  void Sort(const std::function<bool(const Entry&, const Entry&)>& less) {
    std::lock_guard g(mu_);
    order_.sort(less);
  }
  // "{k=v, k=v}" for diagnostics; fmt turns a value into text.
  std::string ToString(const std::function<std::string(const V&)>& fmt) const {
    std::lock_guard g(mu_);
    std::ostringstream out;
    out << '{';
    bool first = true;
    for (const auto& e : order_) {
      if (!first) out << ", ";
      first = false;
      out << e.first << '=' << fmt(e.second);
    }
    out << '}';
    return out.str();
  }

 private:
  using Order = std::list<Entry>;

  std::optional<V> put(const K& key, V value, enum PutMode mode) {
    std::lock_guard g(mu_);
    auto it = index_.find(key);
    if (it != index_.end()) {
      auto node = it->second;
      std::optional<V> old = std::move(node->second);
      node->second = std::move(value);
      if (mode == PUT_FORCE_LAST) order_.splice(order_.end(), order_, node);
      if (mode == PUT_FORCE_FIRST) order_.splice(order_.begin(), order_, node);
      return old;
    }
    const bool atFront = mode == PUT_FORCE_FIRST || mode == PUT_FIRST;
    if (max_ > 0) {
      // Make room from the end opposite to where the new key goes.
      while (!order_.empty() && order_.size() >= static_cast<size_t>(max_)) {
        eraseLocked(atFront ? std::prev(order_.end()) : order_.begin());
      }
    }
    auto pos = order_.insert(atFront ? order_.begin() : order_.end(), Entry{key, std::move(value)});
    index_.emplace(key, pos);
    return std::nullopt;
  }
  void appendLocked(const K& key, const V& value) {
    auto pos = order_.insert(order_.end(), Entry{key, value});
    index_.emplace(key, pos);
  }
  Entry eraseLocked(typename Order::iterator node) {
    Entry e = std::move(*node);
    index_.erase(e.first);
    order_.erase(node);
    return e;
  }
  template <class R, class Fn>
  std::optional<R> edge(bool first, Fn&& pick) const {
    std::lock_guard g(mu_);
    if (order_.empty()) return std::nullopt;
    return pick(first ? order_.front() : order_.back());
  }

  mutable std::mutex mu_;
  Order order_;
  std::unordered_map<K, typename Order::iterator, Hash> index_;
  int max_ = 0;
};

}  // namespace morvia::hmap
