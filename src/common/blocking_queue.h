// A bounded first-in-first-out queue whose producers wait for room.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace morvia::common {

template <class T>
class BlockingQueue {
 public:
  explicit BlockingQueue(std::size_t capacity) : capacity_(capacity) {}
  BlockingQueue(const BlockingQueue&) = delete;
  BlockingQueue& operator=(const BlockingQueue&) = delete;

  // Waits for room as long as it takes.
  void Put(T v) {
    std::unique_lock lk(mu_);
    notFull_.wait(lk, [&] { return items_.size() < capacity_; });
    push(std::move(v), lk);
  }
  // Waits for room until the deadline; false (and v dropped) when none came.
  bool PutUntil(T v, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lk(mu_);
    if (!notFull_.wait_until(lk, deadline, [&] { return items_.size() < capacity_; })) return false;
    push(std::move(v), lk);
    return true;
  }
  // The next entry, or nothing after the timeout.
  std::optional<T> Poll(std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    if (!notEmpty_.wait_for(lk, timeout, [&] { return !items_.empty(); })) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    lk.unlock();
    notFull_.notify_one();
    return v;
  }
  std::size_t Size() const {
    std::lock_guard lk(mu_);
    return items_.size();
  }
  std::size_t Capacity() const { return capacity_; }

 private:
  void push(T v, std::unique_lock<std::mutex>& lk) {
    items_.push_back(std::move(v));
    lk.unlock();
    notEmpty_.notify_one();
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable notFull_, notEmpty_;
  std::deque<T> items_;
};

}  // namespace morvia::common
