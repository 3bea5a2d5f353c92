#pragma once

#include "lib/io/connection.h"

namespace morvia::io {

// Reads from a socket descriptor owned by someone else. A receive timeout set
// on the socket (SO_RCVTIMEO) acts as the read deadline.
class FdConnection : public Connection {
 public:
  explicit FdConnection(int fd) : fd_(fd) {}
  size_t Read(uint8_t* dst, size_t n, std::string* err) override;

 private:
  int fd_;
};

}  // namespace morvia::io
