/*
 * Passes slots between threads under one mutex. As long as someone waits, the running count stays
 * at the maximum, so a newcomer cannot overtake the queue.
 */
#include "traceroute/traceroute/parallel_limiter/parallel_limiter.h"

#include <algorithm>

namespace morvia::parallel_limiter {

bool ParallelLimiter::Start(std::stop_token stop) {
  std::unique_lock g(mu_);
  if (currentRunning_ + 1 <= maxCount_) {
    ++currentRunning_;
    return true;
  }
  auto w = std::make_shared<Waiter>();
  waiting_.push_back(w);
  if (cv_.wait(g, stop, [&] { return w->granted; })) return true;
  // Still queued without a grant; left in the list, it would later be handed a slot that nobody
  // returns.
  waiting_.remove(w);
  return false;
}

void ParallelLimiter::Finished() {
  std::lock_guard g(mu_);
  if (!waiting_.empty()) {
    // The slot moves to the waiter; the running count stays.
    waiting_.front()->granted = true;
    waiting_.pop_front();
    // All waiters share one condition variable, so waking just one could pick a thread that was
    // not granted.
    cv_.notify_all();
    return;
  }
  currentRunning_ = std::max(0, currentRunning_ - 1);
}

int ParallelLimiter::Running() const {
  std::lock_guard g(mu_);
  return currentRunning_;
}

size_t ParallelLimiter::Waiting() const {
  std::lock_guard g(mu_);
  return waiting_.size();
}

}  // namespace morvia::parallel_limiter
