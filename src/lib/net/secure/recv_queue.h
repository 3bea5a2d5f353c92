// The queue of received packs: bounded, and unlike the send queues it makes
// the receiver wait when full, so no received pack is dropped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "lib/lang/pack/pack.h"

namespace morvia::secure {

class RecvQueue {
 public:
  using Entry = std::shared_ptr<pack::Pack>;

  explicit RecvQueue(size_t capacity) : capacity_(capacity) {}

  // Waits while the queue is full; false when the queue was closed meanwhile.
  bool Put(Entry p) {
    std::unique_lock g(mu_);
    notFull_.wait(g, [this] { return closed_ || items_.size() < capacity_; });
    if (closed_) return false;
    items_.push_back(std::move(p));
    notEmpty_.notify_one();
    return true;
  }

  // The oldest pack, waiting up to timeout_ms; none on timeout or close.
  std::optional<Entry> GetTimeout(int64_t timeout_ms) {
    std::unique_lock g(mu_);
    if (!notEmpty_.wait_for(g, std::chrono::milliseconds(timeout_ms),
                            [this] { return closed_ || !items_.empty(); }) ||
        items_.empty()) {
      return std::nullopt;
    }
    Entry e = std::move(items_.front());
    items_.pop_front();
    notFull_.notify_one();
    return e;
  }

  std::optional<Entry> GetNoWait() { return GetTimeout(0); }

  // Wakes every waiter; later puts are refused.
  void Close() {
    std::lock_guard g(mu_);
    closed_ = true;
    notFull_.notify_all();
    notEmpty_.notify_all();
  }

  size_t Size() const {
    std::lock_guard g(mu_);
    return items_.size();
  }
  size_t Capacity() const { return capacity_; }

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable notFull_;
  std::condition_variable notEmpty_;
  std::deque<Entry> items_;
  bool closed_ = false;
};

}  // namespace morvia::secure
