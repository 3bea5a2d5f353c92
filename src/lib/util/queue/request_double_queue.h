// Two queues behind one lock; queue 1 always has priority, so queue 2 is served
// only while queue 1 is empty. Within each queue entries leave in arrival order.
// Both may be bounded in bytes as well as in entries: queue 2, the bulk one,
// by its own bytes; queue 1 by the bytes of both, making room by evicting
// queue 2's oldest entries first.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "lib/util/list/linked_list.h"
#include "lib/util/queue/bounded_put.h"

namespace morvia::queue {

template <class T>
class RequestDoubleQueue {
 public:
  using Callback = detail::Callback<T>;

  RequestDoubleQueue(int capacity1, int capacity2) : capacity1_(capacity1), capacity2_(capacity2) {}
  RequestDoubleQueue(const RequestDoubleQueue&) = delete;
  RequestDoubleQueue& operator=(const RequestDoubleQueue&) = delete;

  // Called with the queue's lock held; they must not use this queue.
  void SetCallbacks(Callback failed1, Callback overflowed1, Callback failed2, Callback overflowed2) {
    std::lock_guard g(mu_);
    failed1_ = std::move(failed1);
    overflowed1_ = std::move(overflowed1);
    failed2_ = std::move(failed2);
    overflowed2_ = std::move(overflowed2);
  }

  using Weigh = std::function<std::size_t(const T&)>;

  // Queue 2 refuses an entry that would take its bytes past limit (0: no
  // byte bound); weigh gives an entry's bytes and runs with the lock held.
  void SetByteLimit2(std::size_t limit, Weigh weigh) {
    std::lock_guard g(mu_);
    byteLimit2_ = limit;
    weigh_ = std::move(weigh);
  }

  // Both queues together stay within limit (0: no such bound). Queue 1 makes
  // room by evicting queue 2's oldest entries (to overflowed2) and is refused
  // only when its own bytes leave none; queue 2 is refused at the limit.
  // The weigh function of SetByteLimit2 weighs the entries of both queues.
  void SetByteLimit1(std::size_t limit) {
    std::lock_guard g(mu_);
    byteLimit1_ = limit;
  }

  // evicted, when given, receives the number of queue 2 entries evicted.
  bool Put1(T entry, std::size_t* evicted = nullptr) {
    std::lock_guard g(mu_);
    const std::size_t w = weigh(entry);
    std::size_t n = 0;
    if (byteLimit1_ > 0) {
      if (bytes1_ + w > byteLimit1_) {
        if (failed1_) failed1_(std::move(entry));
        return false;
      }
      while (bytes1_ + bytes2_ + w > byteLimit1_) {
        auto old = queue2_.RemoveFirst();
        if (!old) break;
        bytes2_ -= std::min(bytes2_, weigh(*old));
        ++n;
        if (overflowed2_) overflowed2_(std::move(*old));
      }
    }
    if (evicted) *evicted = n;
    const bool ok = detail::Put(queue1_, capacity1_.load(), failed1_, std::move(entry));
    if (ok) bytes1_ += w;
    cv_.notify_all();
    return ok;
  }
  bool Put2(T entry) {
    std::lock_guard g(mu_);
    const std::size_t w = weigh(entry);
    if ((byteLimit2_ > 0 && bytes2_ + w > byteLimit2_) || (byteLimit1_ > 0 && bytes1_ + bytes2_ + w > byteLimit1_)) {
      if (failed2_) failed2_(std::move(entry));
      return false;
    }
    const bool ok = detail::Put(queue2_, capacity2_.load(), failed2_, std::move(entry));
    if (ok) bytes2_ += w;
    cv_.notify_all();
    return ok;
  }
  bool PutForce1(T entry) { return put(queue1_, capacity1_, overflowed1_, std::move(entry), true); }
  // Evicts by entries only.
  bool PutForce2(T entry) { return put(queue2_, capacity2_, overflowed2_, std::move(entry), true); }

  // Waits until either queue holds an entry; queue 1 first.
  T Get() {
    std::unique_lock g(mu_);
    cv_.wait(g, [this] { return !queue1_.IsEmpty() || !queue2_.IsEmpty(); });
    if (auto e = queue1_.RemoveFirst()) {
      bytes1_ -= std::min(bytes1_, weigh(*e));
      return std::move(*e);
    }
    auto e = queue2_.RemoveFirst();
    bytes2_ -= std::min(bytes2_, weigh(*e));
    return std::move(*e);
  }

  void Clear() {
    std::lock_guard g(mu_);
    queue1_.Clear();
    queue2_.Clear();
    bytes1_ = 0;
    bytes2_ = 0;
  }

  // Bytes held by each queue, by the weigh function.
  std::size_t Bytes1() {
    std::lock_guard g(mu_);
    return bytes1_;
  }
  std::size_t Bytes2() {
    std::lock_guard g(mu_);
    return bytes2_;
  }

  std::size_t Size() const { return Size1() + Size2(); }
  std::size_t Size1() const { return queue1_.Size(); }
  std::size_t Size2() const { return queue2_.Size(); }
  int GetCapacity1() const { return capacity1_.load(); }
  int GetCapacity2() const { return capacity2_.load(); }
  // Evicts nothing.
  void SetCapacity(int size1, int size2) {
    capacity1_.store(size1);
    capacity2_.store(size2);
  }

  std::string ToString1() const { return queue1_.ToString(); }
  std::string ToString2() const { return queue2_.ToString(); }

 private:
  std::size_t weigh(const T& e) const;
  bool put(list::LinkedList<T>& q, const std::atomic<int>& capacity, const Callback& cb, T entry,
           bool force) {
    std::lock_guard g(mu_);
    std::size_t& bytes = &q == &queue2_ ? bytes2_ : bytes1_;
    const std::size_t w = weigh(entry);
    const Callback evicting = [&](T old) {
      bytes -= std::min(bytes, weigh(old));
      if (cb) cb(std::move(old));
    };
    bool ok = force ? detail::PutForce(q, capacity.load(), evicting, std::move(entry))
                    : detail::Put(q, capacity.load(), cb, std::move(entry));
    if (force || ok) bytes += w;
    cv_.notify_all();
    return ok;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  list::LinkedList<T> queue1_;
  list::LinkedList<T> queue2_;
  std::atomic<int> capacity1_;
  std::atomic<int> capacity2_;
  Callback failed1_;
  Callback overflowed1_;
  Callback failed2_;
  Callback overflowed2_;
  std::size_t byteLimit1_ = 0;
  std::size_t byteLimit2_ = 0;
  Weigh weigh_;
  std::size_t bytes1_ = 0;
  std::size_t bytes2_ = 0;
};

template <class T>
std::size_t RequestDoubleQueue<T>::weigh(const T& e) const {
  return weigh_ ? weigh_(e) : 0;
}

}  // namespace morvia::queue
