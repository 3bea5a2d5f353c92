#pragma once

#include "lib/logger/logger.h"

namespace morvia::logger {

// A logger that drops everything; the default where no logger was given.
class EmptyLogger final : public Logger {
 public:
  void SetLevel(int) override {}

 protected:
  bool Accept(EntryKind, std::string_view) override { return false; }
  void Write(EntryKind, std::string_view, std::string_view) override {}
};

}  // namespace morvia::logger
