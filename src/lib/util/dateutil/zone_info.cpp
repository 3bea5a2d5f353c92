#include "lib/util/dateutil/zone_info.h"

#include <cstdlib>
#include <fstream>
#include <vector>

namespace morvia::dateutil {
namespace {

constexpr size_t kMaxZoneFile = 1 << 20;
constexpr size_t kHeaderSize = 44;

// Zone names come from configuration; keep them inside the zone directory.
bool ValidZoneName(std::string_view zone) {
  if (zone.empty() || zone.front() == '/' || zone.size() > 255) return false;
  if (zone.find("..") != std::string_view::npos) return false;
  for (char c : zone) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' ||
              c == '_' || c == '-' || c == '+';
    if (!ok) return false;
  }
  return true;
}

uint32_t Be32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

int64_t Be64(const unsigned char* p) {
  return static_cast<int64_t>((uint64_t{Be32(p)} << 32) | uint64_t{Be32(p + 4)});
}

struct Counts {
  uint32_t isut, isstd, leap, time, type, chars;
};

std::optional<Counts> ReadHeader(const std::vector<unsigned char>& data, size_t at) {
  if (data.size() < at + kHeaderSize) return std::nullopt;
  const unsigned char* p = data.data() + at;
  if (p[0] != 'T' || p[1] != 'Z' || p[2] != 'i' || p[3] != 'f') return std::nullopt;
  return Counts{Be32(p + 20), Be32(p + 24), Be32(p + 28), Be32(p + 32), Be32(p + 36), Be32(p + 40)};
}

// Size of a data block after its header, with `tsize`-byte transition times.
size_t BlockSize(const Counts& c, size_t tsize) {
  return size_t{c.time} * tsize + c.time + size_t{c.type} * 6 + c.chars + size_t{c.leap} * (tsize + 4) +
         c.isstd + c.isut;
}

std::optional<int32_t> OffsetIn(const std::vector<unsigned char>& data, size_t block, const Counts& c,
                                size_t tsize, int64_t utc_seconds) {
  if (c.type == 0 || data.size() < block + BlockSize(c, tsize)) return std::nullopt;
  const unsigned char* times = data.data() + block;
  const unsigned char* idx = times + size_t{c.time} * tsize;
  const unsigned char* types = idx + c.time;
  // Before the first transition the first time type applies.
  size_t type = 0;
  for (uint32_t i = 0; i < c.time; ++i) {
    int64_t t = tsize == 8 ? Be64(times + i * 8) : static_cast<int32_t>(Be32(times + i * 4));
    if (t > utc_seconds) break;
    type = idx[i];
  }
  if (type >= c.type) return std::nullopt;
  return static_cast<int32_t>(Be32(types + type * 6));
}

}  // namespace

std::optional<int32_t> ZoneOffsetAt(std::string_view zone, int64_t utc_seconds) {
  if (!ValidZoneName(zone)) return std::nullopt;
  const char* dir = std::getenv("TZDIR");
  std::string path = (dir != nullptr && *dir != '\0') ? dir : "/usr/share/zoneinfo";
  path += '/';
  path += zone;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<unsigned char> data;
  data.reserve(4096);
  char buf[4096];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    data.insert(data.end(), buf, buf + in.gcount());
    if (data.size() > kMaxZoneFile) return std::nullopt;
  }
  auto v1 = ReadHeader(data, 0);
  if (!v1) return std::nullopt;
  char version = static_cast<char>(data[4]);
  if (version >= '2') {
    // Version 2+ repeats the data with 64-bit times after the first block.
    size_t second = kHeaderSize + BlockSize(*v1, 4);
    if (auto v2 = ReadHeader(data, second)) {
      return OffsetIn(data, second + kHeaderSize, *v2, 8, utc_seconds);
    }
    return std::nullopt;
  }
  return OffsetIn(data, kHeaderSize, *v1, 4, utc_seconds);
}

std::optional<int64_t> ZoneLocalToUtcMillis(std::string_view zone, int64_t local_seconds) {
  // The offset depends on the instant, which depends on the offset: guess with
  // the offset at the local reading, then settle with the offset at the guess.
  auto first = ZoneOffsetAt(zone, local_seconds);
  if (!first) return std::nullopt;
  int64_t utc = local_seconds - *first;
  auto second = ZoneOffsetAt(zone, utc);
  if (!second) return std::nullopt;
  utc = local_seconds - *second;
  return utc * 1000;
}

}  // namespace morvia::dateutil
