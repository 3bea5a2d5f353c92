// A logger that keeps every Println entry, for checks on what was logged.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "lib/logger/logger.h"

namespace morvia::testing {

// Accept takes every entry and SetLevel does nothing, so no message is filtered out before a test
// looks for it. The mutex lets code under test log from several threads.
class LineLogger final : public logger::Logger {
 public:
  void SetLevel(int) override {}
  std::vector<std::string> Lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  // The id must match whole, since the space after it is compared too; `text` may stand anywhere
  // in the line.
  bool Has(const std::string& id, const std::string& text) const {
    for (const auto& l : Lines())
      if (l.rfind(id + " ", 0) == 0 && l.find(text) != std::string::npos) return true;
    return false;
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
