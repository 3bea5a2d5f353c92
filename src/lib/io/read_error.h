#pragma once

#include <stdexcept>
#include <string>

namespace morvia::io {

// Raised by every failed read; it unwinds to the task that owns the stream.
class ReadError : public std::runtime_error {
 public:
  explicit ReadError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace morvia::io
