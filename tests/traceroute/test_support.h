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
#include "support/eventually.h"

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
  return testsupport::Eventually(cond, timeout, std::chrono::milliseconds(5));
}

}  // namespace morvia::tracetest
