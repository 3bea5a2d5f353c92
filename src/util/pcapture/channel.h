// A bounded first-in first-out hand-over between tasks: Put waits while the
// queue is full and Get while it is empty, both until a stop is requested.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace morvia::pcapture {

template <class T>
class Channel {
 public:
  // A capacity below 1 is taken as 1: an unbuffered queue would need a
  // rendezvous that no caller here relies on.
  explicit Channel(int capacity) : capacity_(capacity < 1 ? 1 : static_cast<size_t>(capacity)) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Waits for room; false when the stop came first (the item is dropped).
  bool Put(T item, std::stop_token stop = {}) {
    std::unique_lock g(mu_);
    if (!notFull_.wait(g, stop, [&] { return q_.size() < capacity_; })) return false;
    q_.push_back(std::move(item));
    notEmpty_.notify_one();
    return true;
  }

  // Never waits; false when the queue is full.
  bool TryPut(T item) {
    std::lock_guard g(mu_);
    if (q_.size() >= capacity_) return false;
    q_.push_back(std::move(item));
    notEmpty_.notify_one();
    return true;
  }

  // Waits for an item; none when the stop came first.
  std::optional<T> Get(std::stop_token stop = {}) {
    std::unique_lock g(mu_);
    if (!notEmpty_.wait(g, stop, [&] { return !q_.empty(); })) return std::nullopt;
    return take();
  }

  // Waits at most `d`; none on timeout or stop.
  template <class Rep, class Period>
  std::optional<T> GetFor(std::chrono::duration<Rep, Period> d, std::stop_token stop = {}) {
    std::unique_lock g(mu_);
    if (!notEmpty_.wait_for(g, stop, d, [&] { return !q_.empty(); })) return std::nullopt;
    return take();
  }

  std::optional<T> TryGet() {
    std::lock_guard g(mu_);
    if (q_.empty()) return std::nullopt;
    return take();
  }

  size_t Size() const {
    std::lock_guard g(mu_);
    return q_.size();
  }
  size_t Capacity() const { return capacity_; }

 private:
  T take() {
    T v = std::move(q_.front());
    q_.pop_front();
    notFull_.notify_one();
    return v;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any notFull_, notEmpty_;
  std::deque<T> q_;
};

}  // namespace morvia::pcapture
