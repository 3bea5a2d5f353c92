#include "common/session_records.h"

#include <string_view>

namespace morvia::common {
namespace {

inline void mix(std::size_t& h, std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); }
inline std::size_t text(std::string_view s) { return std::hash<std::string_view>{}(s); }

}  // namespace

std::size_t MergeKeyHash::operator()(const MergeKey& k) const {
  std::size_t h = (std::size_t{k.LocalPort} << 16) | k.ForeignPort;
  for (const std::string* s :
       {&k.LocalIP, &k.ForeignIP, &k.Protocol, &k.Direction, &k.Pid, &k.HostName, &k.ProcessName,
        &k.ProcessType, &k.AppName, &k.PodName, &k.ContainerName, &k.ForeignPodID, &k.ForeignContainerID})
    mix(h, text(*s));
  return h;
}

std::size_t TagKeyHash::operator()(const TagKey& k) const {
  std::size_t h = k.Port;
  mix(h, text(k.IP));
  mix(h, text(k.PodID));
  mix(h, text(k.ContainerID));
  return h;
}

const char* DirectionText(uint8_t direction) {
  switch (direction) {
    case 1:
      return "IN";
    case 2:
      return "OUT";
    default:
      return "UNKNOWN";
  }
}

}  // namespace morvia::common
