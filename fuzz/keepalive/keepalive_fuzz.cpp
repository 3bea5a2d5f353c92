// The body of a keepalive frame, as the supervisor reads it from its socket:
// only the body the worker writes for a good verdict is healthy.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "agent/keepalive_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace morvia::agent;
  if (size > static_cast<size_t>(kKeepAliveMaxBody)) return 0;
  const std::vector<uint8_t> body(data, data + size);
  (void)HealthOf(body);
  static const std::vector<uint8_t> good = [] {
    auto f = EncodeKeepAlive(true);
    return std::vector<uint8_t>(f.begin() + 6, f.end());
  }();
  if (!HealthOf(good)) std::abort();
  return 0;
}
