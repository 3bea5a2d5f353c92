/*
 * Holds the arithmetic and hashing behind merged session rows. Latency samples are folded into a
 * row one by one or row by row, and both ways recompute the averages from the sums. Keys exist in
 * an owning form and a view form, so that lookups can hash borrowed texts and copy them only when
 * a row is added.
 */
#include "common/session_records.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace morvia::common {
namespace {

inline void mix(std::size_t& h, std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); }
inline std::size_t text(std::string_view s) { return std::hash<std::string_view>{}(s); }

}  // namespace

// Goes through the view overload, since a transparent lookup needs equal hashes for a key and its
// view.
std::size_t TagKeyHash::operator()(const TagKey& k) const {
  return (*this)(TagKeyView{k.IP, k.Port, k.PodID, k.ContainerID});
}

std::size_t TagKeyHash::operator()(const TagKeyView& k) const {
  std::size_t h = k.Port;
  mix(h, text(k.IP));
  mix(h, text(k.PodID));
  mix(h, text(k.ContainerID));
  return h;
}

// The views borrow from k and must not outlive it. Initialisation is by position, so the order
// must follow the struct's fields; swapped texts would still compile.
MergeKeyView ViewOf(const MergeKey& k) {
  return MergeKeyView{k.LocalIP,     k.LocalPort,     k.ForeignIP,   k.ForeignPort,  k.Protocol,
                      k.Direction,   k.Pid,           k.HostName,    k.ProcessName,  k.ProcessType,
                      k.AppName,     k.PodName,       k.ContainerName, k.ForeignPodID, k.ForeignContainerID};
}

MergeKey KeyOf(const MergeKeyView& v) {
  return MergeKey{std::string(v.LocalIP),     v.LocalPort,
                  std::string(v.ForeignIP),   v.ForeignPort,
                  std::string(v.Protocol),    std::string(v.Direction),
                  std::string(v.Pid),         std::string(v.HostName),
                  std::string(v.ProcessName), std::string(v.ProcessType),
                  std::string(v.AppName),     std::string(v.PodName),
                  std::string(v.ContainerName), std::string(v.ForeignPodID),
                  std::string(v.ForeignContainerID)};
}

namespace {

constexpr uint64_t kMul = 0x9fb21c651e98df25ULL;

// The multiplication carries differences upwards only; the shift brings them back to the low bits.
inline uint64_t step(uint64_t h, uint64_t v) {
  h ^= v;
  h *= kMul;
  return h ^ (h >> 29);
}

// Eight bytes a step; the length goes in too, so texts cannot run into each other.
inline uint64_t addText(uint64_t h, std::string_view s) {
  h = step(h, s.size());
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    h = step(h, w);
  }
  // The rest is padded with zeros: 11 bytes make one full word and one holding the last 3. memcpy
  // allows any alignment, and the words follow the host's byte order.
  if (i < s.size()) {
    uint64_t w = 0;
    std::memcpy(&w, s.data() + i, s.size() - i);
    h = step(h, w);
  }
  return h;
}

}  // namespace

uint64_t HashOf(const MergeKeyView& v) {
  // The ports share one word without overlapping: 443 and 80 give 443 * 65536 + 80 = 29032528.
  uint64_t h = step(0x243f6a8885a308d3ULL, (uint64_t{v.LocalPort} << 16) | v.ForeignPort);
  for (std::string_view s : {v.LocalIP, v.ForeignIP, v.Protocol, v.Direction, v.Pid, v.HostName, v.ProcessName,
                             v.ProcessType, v.AppName, v.PodName, v.ContainerName, v.ForeignPodID,
                             v.ForeignContainerID})
    h = addText(h, s);
  return h ^ (h >> 32);
}

namespace {
// Whole microseconds, rounded down: samples of 100 and 101 give 201 / 2 = 100.
void deriveAverages(MetricsData& m) {
  if (m.Samples == 0) return;
  m.AvgLatency = static_cast<uint32_t>(m.LatencySum / m.Samples);
  m.AvgJitter = static_cast<uint32_t>(m.JitterSum / m.Samples);
}
}  // namespace

void AddLatencySample(MetricsData& m, uint32_t latency, uint32_t jitter) {
  if (latency == 0) return;
  // The first sample sets the minima, which would otherwise stay at their initial 0.
  if (m.Samples == 0) {
    m.MinLatency = m.MaxLatency = latency;
    m.MinJitter = m.MaxJitter = jitter;
  } else {
    m.MinLatency = std::min(m.MinLatency, latency);
    m.MaxLatency = std::max(m.MaxLatency, latency);
    m.MinJitter = std::min(m.MinJitter, jitter);
    m.MaxJitter = std::max(m.MaxJitter, jitter);
  }
  m.LatencySum += latency;
  m.JitterSum += jitter;
  m.Samples += 1;
  deriveAverages(m);
}

// Adding sums and counts weights each row by its samples: 2 samples totalling 300 and 1 of 600
// average 900 / 3 = 300, not the 375 midway between 150 and 600. A row without samples is skipped,
// as its zero minimum would win.
void MergeLatency(MetricsData& m, const MetricsData& x) {
  if (x.Samples == 0) return;
  if (m.Samples == 0) {
    m.MinLatency = x.MinLatency;
    m.MaxLatency = x.MaxLatency;
    m.MinJitter = x.MinJitter;
    m.MaxJitter = x.MaxJitter;
  } else {
    m.MinLatency = std::min(m.MinLatency, x.MinLatency);
    m.MaxLatency = std::max(m.MaxLatency, x.MaxLatency);
    m.MinJitter = std::min(m.MinJitter, x.MinJitter);
    m.MaxJitter = std::max(m.MaxJitter, x.MaxJitter);
  }
  m.LatencySum += x.LatencySum;
  m.JitterSum += x.JitterSum;
  m.Samples += x.Samples;
  deriveAverages(m);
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
