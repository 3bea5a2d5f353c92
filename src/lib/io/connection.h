#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace morvia::io {

// A byte stream a DataInputX can pull from, typically a TCP connection.
class Connection {
 public:
  virtual ~Connection() = default;
  // Reads up to n bytes into dst and returns how many arrived (> 0). Returns 0
  // at the end of the stream or on failure, with *err set to the cause.
  virtual size_t Read(uint8_t* dst, size_t n, std::string* err) = 0;
};

}  // namespace morvia::io
