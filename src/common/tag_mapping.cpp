/*
 * Flattens the nested rule map into one lookup table keyed by endpoint.
 */
#include "common/tag_mapping.h"

#include <charconv>

namespace morvia::common {

TagMappingTable BuildTagMappingTable(const std::map<std::string, std::map<std::string, std::string>>& untag) {
  TagMappingTable out;
  for (const auto& [ip, ports] : untag) {
    for (const auto& [portText, name] : ports) {
      uint16_t port = 0;
      const char* end = portText.data() + portText.size();
      auto r = std::from_chars(portText.data(), end, port, 10);
      // The whole text has to be the number: "80" passes, while "80x", "70000" and an empty text
      // are skipped.
      if (portText.empty() || r.ec != std::errc() || r.ptr != end) continue;
      out[TagKey{ip, port, {}, {}}] = name;
    }
  }
  return out;
}

}  // namespace morvia::common
