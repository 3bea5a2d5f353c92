// Keeps every log line so tests can look for texts (and for leaks).
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "lib/logger/logger.h"

namespace morvia::testing {

class CaptureLogger final : public logger::Logger {
 public:
  void SetLevel(int) override {}
  std::string All() const {
    std::lock_guard lk(mu_);
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }

 protected:
  bool Accept(logger::EntryKind, std::string_view) override { return true; }
  void Write(logger::EntryKind, std::string_view id, std::string_view text) override {
    std::lock_guard lk(mu_);
    lines_.push_back(std::string(id) + " " + std::string(text));
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace morvia::testing
