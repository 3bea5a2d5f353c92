// A doubly linked list of any values whose every operation takes the list's
// own lock, so single operations are safe from several tasks. Compound steps
// (look, then remove) are not atomic; owners that need them add their own lock.
#pragma once

#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace morvia::list {

namespace detail {

template <class T>
concept Streamable = requires(std::ostream& os, const T& v) {
  os << v;
};

template <class T>
void WriteValue(std::ostream& os, const T& v) {
  if constexpr (Streamable<T>) {
    os << v;
  } else {
    os << '<' << sizeof(T) << " bytes>";
  }
}

}  // namespace detail

template <class T>
class LinkedList {
 public:
  LinkedList() = default;
  LinkedList(const LinkedList&) = delete;
  LinkedList& operator=(const LinkedList&) = delete;

  void AddFirst(T value) {
    std::lock_guard g(mu_);
    items_.push_front(std::move(value));
  }
  void AddLast(T value) {
    std::lock_guard g(mu_);
    items_.push_back(std::move(value));
  }
  void Add(T value) { AddLast(std::move(value)); }

  // The removed value, or none when the list is empty.
  std::optional<T> RemoveFirst() {
    std::lock_guard g(mu_);
    if (items_.empty()) return std::nullopt;
    std::optional<T> v(std::move(items_.front()));
    items_.pop_front();
    return v;
  }
  std::optional<T> RemoveLast() {
    std::lock_guard g(mu_);
    if (items_.empty()) return std::nullopt;
    std::optional<T> v(std::move(items_.back()));
    items_.pop_back();
    return v;
  }

  // Copies of the end values; the list is left as it is.
  std::optional<T> GetFirst() const {
    std::lock_guard g(mu_);
    if (items_.empty()) return std::nullopt;
    return items_.front();
  }
  std::optional<T> GetLast() const {
    std::lock_guard g(mu_);
    if (items_.empty()) return std::nullopt;
    return items_.back();
  }

  std::size_t Size() const {
    std::lock_guard g(mu_);
    return items_.size();
  }
  bool IsEmpty() const { return Size() == 0; }

  void Clear() {
    std::list<T> gone;
    {
      std::lock_guard g(mu_);
      gone.swap(items_);
    }
    // the values are destroyed outside the lock
  }

  std::vector<T> ToArray() const {
    std::lock_guard g(mu_);
    return std::vector<T>(items_.begin(), items_.end());
  }

  // "[a, b, c]", for diagnostics.
  std::string ToString() const {
    std::ostringstream os;
    std::lock_guard g(mu_);
    os << '[';
    bool first = true;
    for (const auto& v : items_) {
      if (!first) os << ", ";
      first = false;
      detail::WriteValue(os, v);
    }
    os << ']';
    return os.str();
  }

 private:
  mutable std::mutex mu_;
  std::list<T> items_;
};

}  // namespace morvia::list
