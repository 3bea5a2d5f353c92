/*
 * Passes one verdict at a time between threads: Take announces itself, Give fills the slot only
 * then, and stays blocked until the count of taken verdicts moves.
 */
#include "agent/verdict_handover.h"

namespace morvia::agent {

void VerdictHandover::Give(bool verdict) {
  std::unique_lock g(mu_);
  // One verdict in flight: wait for a taker and an empty slot.
  cv_.wait(g, [this] { return waiting_taker_ && !slot_.has_value(); });
  slot_ = verdict;
  const unsigned long ticket = taken_;
  cv_.notify_all();
  // Waits on the count, not on an empty slot, which another giver could have refilled before this
  // one wakes.
  cv_.wait(g, [this, ticket] { return taken_ != ticket; });
}

std::optional<bool> VerdictHandover::Take(std::chrono::milliseconds timeout) {
  std::unique_lock g(mu_);
  waiting_taker_ = true;
  cv_.notify_all();
  const bool got = cv_.wait_for(g, timeout, [this] { return slot_.has_value() || woken_; });
  waiting_taker_ = false;
  woken_ = false;
  if (!got || !slot_.has_value()) return std::nullopt;
  bool v = *slot_;
  slot_.reset();
  ++taken_;
  cv_.notify_all();
  return v;
}

void VerdictHandover::Wake() {
  std::lock_guard g(mu_);
  woken_ = true;
  cv_.notify_all();
}

}  // namespace morvia::agent
