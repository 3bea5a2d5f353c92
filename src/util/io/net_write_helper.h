// Writes the keepalive stream with a deadline per write.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>

#include "lib/util/fd/unique_fd.h"
#include "lib/util/result/result.h"

namespace morvia::util::io {

class NetWriteHelper {
 public:
  explicit NetWriteHelper(fd::UniqueFd& conn) : conn_(conn) {}

  // Writes the whole buffer; each write must make progress within timeout.
  // A failed write closes the connection.
  result::Status WriteBytes(std::span<const uint8_t> buf, std::chrono::milliseconds timeout);

 private:
  fd::UniqueFd& conn_;
};

}  // namespace morvia::util::io
