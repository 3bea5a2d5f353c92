// The parameters an object name pattern such as "{type}-{ip2}-{ip3}-{process}"
// is filled from, and the name they make.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace morvia::oidutil {

class NameParams {
 public:
  void Set(const std::string& name, std::string value) { params_[name] = std::move(value); }
  // The value, or empty when the parameter is unknown.
  std::string Get(const std::string& name) const;
  // "ip0" .. "ip3" from the dot-separated parts of an address (as many as it has).
  void SetIp(std::string_view ip);

  // Replaces every "{name}" whose parameter is known and not empty; other
  // placeholders stay as they are. Replaced values are not scanned again, so a
  // host name holding braces cannot pull in other parameters.
  std::string MakeOname(std::string_view pattern) const;

 private:
  std::map<std::string, std::string, std::less<>> params_;
};

// IEEE CRC-32 of the bytes, as a signed 32-bit number.
int32_t Crc32(std::string_view bytes);

// Base-32 text of the CRC-32 of the trimmed value, or of `fallback` when the
// trimmed value is empty: the "docker" and "ips" parameters.
std::string HashParam(std::string_view value, std::string_view fallback);

// Leading and trailing white space removed.
std::string_view Trim(std::string_view s);

}  // namespace morvia::oidutil
