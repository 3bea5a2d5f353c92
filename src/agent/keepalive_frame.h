// The frames a worker sends its supervisor: magic, body length, and the body
// of a map value holding one "Health" entry.
#pragma once

#include <cstdint>
#include <vector>

namespace morvia::agent {

inline constexpr int16_t kKeepAliveMagic = 23451;
inline constexpr int32_t kKeepAliveMaxBody = 2048;

std::vector<uint8_t> EncodeKeepAlive(bool healthy);
// True exactly when the body's "Health" entry is the text "OK"; a body that
// does not decode counts as a problem.
bool HealthOf(const std::vector<uint8_t>& body);

}  // namespace morvia::agent
