/*
 * Parameters live in one sorted map, which SetIp fills from an address and MakeOname reads while
 * copying a pattern piece by piece. The hashing functions keep no state: HashParam trims its
 * value, falls back if nothing is left, and passes the CRC to hexa32 for its text.
 */
#include "lib/util/oidutil/name_params.h"

#include <zlib.h>

#include "lib/util/hexa32/hexa32.h"

namespace morvia::oidutil {

std::string NameParams::Get(const std::string& name) const {
  auto it = params_.find(name);
  return it == params_.end() ? std::string() : it->second;
}

void NameParams::SetIp(std::string_view ip) {
  int i = 0;
  for (size_t start = 0;; ++i) {
    const size_t dot = ip.find('.', start);
    Set("ip" + std::to_string(i), std::string(ip.substr(start, dot - start)));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
}

std::string NameParams::MakeOname(std::string_view pattern) const {
  std::string out;
  out.reserve(pattern.size());
  size_t pos = 0;
  while (pos < pattern.size()) {
    const size_t open = pattern.find('{', pos);
    if (open == std::string_view::npos) break;
    const size_t close = pattern.find('}', open + 1);
    if (close == std::string_view::npos) break;
    // "{a{b}" names "b": the placeholder starts at the last brace before the close.
    const size_t inner = pattern.rfind('{', close);
    out.append(pattern.substr(pos, inner - pos));
    const std::string_view name = pattern.substr(inner + 1, close - inner - 1);
    auto it = params_.find(name);
    if (it != params_.end() && !it->second.empty()) {
      out += it->second;
    } else {
      out.append(pattern.substr(inner, close - inner + 1));
    }
    pos = close + 1;
  }
  // Also reached when a brace has no partner, so an unfinished placeholder is copied unchanged.
  out.append(pattern.substr(pos));
  return out;
}

int32_t Crc32(std::string_view bytes) {
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size()));
  // Narrowed to 32 bits first, as uLong may be wider; 0xFFFFFFFF becomes -1.
  return static_cast<int32_t>(static_cast<uint32_t>(crc));
}

std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

std::string HashParam(std::string_view value, std::string_view fallback) {
  std::string_view v = Trim(value);
  if (v.empty()) v = fallback;
  return hexa32::ToString32(Crc32(v));
}

}  // namespace morvia::oidutil
