// Grants at most maxCount probe slots at a time; callers beyond that queue up
// first-come first-served and are handed a slot as one is finished.
#pragma once

#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>

namespace morvia::parallel_limiter {

class ParallelLimiter {
 public:
  explicit ParallelLimiter(int maxCount) : maxCount_(maxCount) {}

  // Waits for a slot. False when `stop` came first; the caller then holds
  // no slot, even if one was being handed over at that moment.
  bool Start(std::stop_token stop = {});
  // Releases a slot: to the first waiter if any, else back to the pool.
  // Never waits.
  void Finished();

  int Running() const;
  size_t Waiting() const;

 private:
  struct Waiter {
    bool granted = false;
  };

  const int maxCount_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  int currentRunning_ = 0;
  std::list<std::shared_ptr<Waiter>> waiting_;
};

}  // namespace morvia::parallel_limiter
