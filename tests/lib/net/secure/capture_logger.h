// A logger that keeps every line for the tests to look at.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/logger/logger.h"
#include "support/eventually.h"

namespace morvia::testing {

class CaptureLogger : public logger::Logger {
 public:
  void SetLevel(int) override {}

  std::vector<std::string> Lines() const {
    std::lock_guard g(mu_);
    return lines_;
  }
  size_t Count(std::string_view needle) const {
    std::lock_guard g(mu_);
    size_t n = 0;
    for (const auto& l : lines_) n += l.find(needle) != std::string::npos;
    return n;
  }
  bool Has(std::string_view needle) const { return Count(needle) > 0; }
  // Waits until a line holds needle.
  bool WaitFor(std::string_view needle, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (Has(needle)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return Has(needle);
  }

 protected:
  bool Accept(logger::EntryKind, std::string_view) override { return true; }
  void Write(logger::EntryKind, std::string_view id, std::string_view text) override {
    std::lock_guard g(mu_);
    lines_.push_back(std::string(id) + (id.empty() ? "" : " ") + std::string(text));
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Polls cond every 10 ms until it holds or the time is up.
using testsupport::Eventually;

}  // namespace morvia::testing
