// A stop request that every long-running task checks at its waits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace morvia::secure {

class StopFlag {
 public:
  void Stop() {
    {
      std::lock_guard g(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
  }
  bool Stopped() const {
    std::lock_guard g(mu_);
    return stopped_;
  }
  // Sleeps ms milliseconds; false when a stop came first.
  bool SleepFor(int64_t ms) const {
    std::unique_lock g(mu_);
    return !cv_.wait_for(g, std::chrono::milliseconds(ms), [this] { return stopped_; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopped_ = false;
};

}  // namespace morvia::secure
