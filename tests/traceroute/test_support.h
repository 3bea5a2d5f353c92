// Helpers of the trace pool tests: a logger that keeps its lines and a
// polling wait.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/logger/logger.h"

namespace morvia::tracetest {

class RecordingLogger : public logger::Logger {
 public:
  void SetLevel(int) override {}
  std::vector<std::string> Lines() const {
    std::lock_guard g(mu_);
    return lines_;
  }
  // Lines "<id> <text>" that contain `needle`.
  size_t Count(const std::string& needle) const {
    std::lock_guard g(mu_);
    size_t n = 0;
    for (const auto& l : lines_) n += l.find(needle) != std::string::npos;
    return n;
  }

 protected:
  bool Accept(logger::EntryKind, std::string_view) override { return true; }
  void Write(logger::EntryKind, std::string_view id, std::string_view text) override {
    std::lock_guard g(mu_);
    lines_.push_back(std::string(id) + " " + std::string(text));
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

inline bool Eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

}  // namespace morvia::tracetest
