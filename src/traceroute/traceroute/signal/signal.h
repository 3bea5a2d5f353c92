// A one-slot token: the first Put after a TryTake fills it, further ones are
// no-ops; TryTake empties it without waiting.
#pragma once

#include <atomic>

namespace morvia::signal {

class Signal {
 public:
  void Put() { token_.store(true, std::memory_order_release); }
  // True when a token was there; it is consumed.
  bool TryTake() { return token_.exchange(false, std::memory_order_acq_rel); }
  bool Peek() const { return token_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> token_{false};
};

}  // namespace morvia::signal
