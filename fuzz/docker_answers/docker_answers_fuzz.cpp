// Answers of a Docker daemon: the container list and a container's inspect
// document. Ids that pass must be safe in a request path.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "util/netstats/docker_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto ids = morvia::netstats::ParseContainerIds(text); ids.ok()) {
    for (const auto& id : *ids) {
      if (id.empty() || id[0] == '.' || id.find_first_of("/?#% ") != std::string::npos) std::abort();
    }
  }
  if (auto pid = morvia::netstats::ParseContainerPid(text); pid.ok() && *pid <= 0) std::abort();
  return 0;
}
