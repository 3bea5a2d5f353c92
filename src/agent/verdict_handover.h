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
  // Waits up to `timeout` for a verdict; returns early without one after Wake.
  std::optional<bool> Take(std::chrono::milliseconds timeout);
  // Ends the current (or next) Take early, so its caller looks at other news.
  void Wake();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool waiting_taker_ = false;
  bool woken_ = false;
  std::optional<bool> slot_;
  unsigned long taken_ = 0;
};

}  // namespace morvia::agent
