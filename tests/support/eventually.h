// Waiting in tests for something another thread or process makes true.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace morvia::testsupport {

// Polls cond every step until it holds or limit has passed; cond's last answer.
inline bool Eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = std::chrono::seconds(10),
                       std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(step);
  }
  return cond();
}

}  // namespace morvia::testsupport
