// Answers of a Docker daemon: the container list, a container's inspect
// document and the API-Version header. Ids and versions that pass must be
// safe in a request path.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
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
  // The daemon's API-Version header settles the version every later
  // request path starts with.
  const auto version = morvia::netstats::ApiVersionHeader(text);
  const std::string chosen = morvia::netstats::NegotiatedVersion(version ? *version : text, "1.41");
  if (chosen.empty() || chosen[0] == '.' ||
      chosen.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ._-") !=
          std::string::npos)
    std::abort();
  return 0;
}
