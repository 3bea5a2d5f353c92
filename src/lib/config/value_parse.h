// Conversions of setting texts into typed values. Each gives none when the
// text is not usable, so the caller can fall back to its default.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvia::config {

// White space (space, tab, line feed, carriage return, form feed, vertical tab)
// removed at both ends.
std::string_view TrimSpace(std::string_view s);

// An optional "+" or "-" sign and decimal digits only, within the type's range.
std::optional<int32_t> ParseInt32(std::string_view s);
std::optional<int64_t> ParseInt64(std::string_view s);

// A decimal or scientific number (or inf/nan) that fits a 32-bit float.
std::optional<float> ParseFloat32(std::string_view s);

// "1", "t", "T", "TRUE", "true", "True" and their "0"/"f"/"false" twins.
std::optional<bool> ParseBool(std::string_view s);

// Splits at every character of `delims`, trims each piece and keeps the
// pieces that are not empty.
std::vector<std::string> SplitFields(std::string_view s, std::string_view delims);

}  // namespace morvia::config
