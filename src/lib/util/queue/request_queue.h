// A first-in-first-out queue between producing and taking tasks. A bounded
// queue never blocks a producer: Put refuses and PutForce evicts the oldest.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "lib/util/list/linked_list.h"
#include "lib/util/queue/bounded_put.h"

namespace morvia::queue {

template <class T>
class RequestQueue {
 public:
  using Callback = detail::Callback<T>;

  // A capacity of 0 or less means unbounded.
  explicit RequestQueue(int capacity = 0) : capacity_(capacity) {}
  RequestQueue(const RequestQueue&) = delete;
  RequestQueue& operator=(const RequestQueue&) = delete;

  // Called with the queue's lock held; they must not use this queue.
  void SetFailed(Callback cb) {
    std::lock_guard g(mu_);
    failed_ = std::move(cb);
  }
  void SetOverflowed(Callback cb) {
    std::lock_guard g(mu_);
    overflowed_ = std::move(cb);
  }

  bool Put(T entry) {
    std::lock_guard g(mu_);
    bool ok = detail::Put(queue_, capacity_.load(), failed_, std::move(entry));
    cv_.notify_all();
    return ok;
  }

  bool PutForce(T entry) {
    std::lock_guard g(mu_);
    bool ok = detail::PutForce(queue_, capacity_.load(), overflowed_, std::move(entry));
    cv_.notify_all();
    return ok;
  }

  // Waits until an entry is present and takes the oldest.
  T Get() {
    std::unique_lock g(mu_);
    cv_.wait(g, [this] { return !queue_.IsEmpty(); });
    return std::move(*queue_.RemoveFirst());
  }

  std::optional<T> GetNoWait() {
    std::lock_guard g(mu_);
    return queue_.RemoveFirst();
  }

  // Polls, sleeping a third of the time still left between polls, and gives
  // up with none once `timeout_ms` have passed.
  std::optional<T> GetTimeout(int64_t timeout_ms) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    int64_t left = timeout_ms;
    do {
      if (auto e = GetNoWait()) return e;
      std::this_thread::sleep_for(std::chrono::milliseconds(left / 3));
      auto used = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
      left = timeout_ms - used;
    } while (left > 0);
    return std::nullopt;
  }

  void Clear() {
    std::lock_guard g(mu_);
    queue_.Clear();
  }

  std::size_t Size() const { return queue_.Size(); }
  int GetCapacity() const { return capacity_.load(); }
  // Evicts nothing: a smaller capacity only refuses puts until takers catch up.
  void SetCapacity(int size) { capacity_.store(size); }

  std::string ToString() const { return queue_.ToString(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  list::LinkedList<T> queue_;
  std::atomic<int> capacity_;
  Callback failed_;
  Callback overflowed_;
};

}  // namespace morvia::queue
