// An unbuffered handover of health verdicts from the keepalive listener to the
// supervise loop: the giver waits until the taker has the verdict.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace morvia::agent {

class VerdictHandover {
 public:
  // Blocks until a taker has taken this verdict.
  void Give(bool verdict);
  // Waits up to `timeout` for a verdict.
  std::optional<bool> Take(std::chrono::milliseconds timeout);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool waiting_taker_ = false;
  std::optional<bool> slot_;
  unsigned long taken_ = 0;
};

}  // namespace morvia::agent
